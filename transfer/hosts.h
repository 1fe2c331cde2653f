/* hosts.h: the hosts a fetch may use, in the order it tries them (the compiled-in hosts, then
 * the verified manifest's mirrors), and the arithmetic of its rounds: backoff and Retry-After. */
#ifndef QV_HOSTS_H
#define QV_HOSTS_H

enum {
    CURL_HTTP_HOSTS_CAPACITY = 16, /* compiled-in hosts and mirrors together */
    CURL_HTTP_HOST_BASE_CAPACITY = 256, /* bytes of a host's base URL, NUL included */
    CURL_HTTP_FETCH_ROUNDS = 3,    /* rounds over the hosts one fetch may take (busy rounds
                                      not counted) */
    CURL_HTTP_BACKOFF_MS = 1000    /* the longest first pause between rounds; it doubles */
};

/* Forgets the mirrors and sets the hosts to the compiled-in ones (QV_UPDATE_HOST, each as
 * "SCHEME://HOST/QV13/"), the primary answering first. Runs on first use too. */
void CURL_HTTP_ResetHosts(void);

/* Adds a mirror's base URL (ending in "/") after the hosts already known. Only for a mirror
 * named by a verified manifest. 1 when added; 0 when the list is full or it is there. */
int CURL_HTTP_AddMirror(const char *base);

/* The number of hosts known: compiled-in hosts, then mirrors. */
int CURL_HTTP_HostCount(void);

/* The host whose base URL begins address, with *name set to the rest of it (the file's name
 * under the host's folder); -1 when address is on none of them. */
int CURL_HTTP_FindHost(const char *address, const char **name);

/* Writes host's address of name (its base URL and name) into address, which holds
 * UPD_ADDRESS_CAPACITY bytes. */
void CURL_HTTP_HostAddress(int host, const char *name, char *address);

/* The host that answered the run's previous fetch (the primary before the first), where the
 * next fetch starts. */
int CURL_HTTP_AnsweringHost(void);
void CURL_HTTP_NoteAnsweringHost(int host);

/* Reads a Retry-After value: delay-seconds, or an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994
 * 08:49:37 GMT") taken against now (seconds since 1970, UTC). Returns the seconds to wait
 * (0 for a date past, at most one day), or -1 for anything else. */
long CURL_HTTP_ParseRetryAfter(const char *value, long long now);

/* The pause before round roundsDone + 1, after roundsDone failed rounds (1 or more): full
 * jitter, a random share of CURL_HTTP_BACKOFF_MS doubled for each round after the first, in
 * ms. *seed is the generator's state, advanced by the call. */
long CURL_HTTP_BackoffMs(int roundsDone, unsigned long long *seed);

#endif
