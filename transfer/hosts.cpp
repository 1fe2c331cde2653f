/* hosts.cpp: the run's list of update hosts and where its next fetch starts; the pauses
 * between rounds over them (backoff with full jitter, a busy server's Retry-After). */
#include "transfer/hosts.h"

#include <stdio.h>
#include <string.h>

#include "base/console.h"
#include "base/settings.h"
#include "catalogue/manifest.h"

static struct {
    int ready;     /* 1 once the compiled-in hosts were read */
    char bases[CURL_HTTP_HOSTS_CAPACITY][CURL_HTTP_HOST_BASE_CAPACITY]; /* base URLs, in the
                      order they are tried, each ending in "/" */
    int count;     /* bases known */
    int answering; /* index of the host that answered the previous fetch; 0 = the primary */
} hosts;

void CURL_HTTP_ResetHosts(void)
{
    hosts.count = 0;
    hosts.answering = 0;
    hosts.ready = 1;
    char host[CURL_HTTP_HOST_BASE_CAPACITY];
    for (int i = 0; hosts.count < CURL_HTTP_HOSTS_CAPACITY && UPD_UpdateHost(i, host, sizeof host);
         i++)
        UPD_FormatString(hosts.bases[hosts.count++], CURL_HTTP_HOST_BASE_CAPACITY,
                         "%s://%s/QV13/", UPD_UPDATE_SCHEME, host);
}

static void Ready(void)
{
    if (!hosts.ready) CURL_HTTP_ResetHosts();
}

int CURL_HTTP_AddMirror(const char *base)
{
    Ready();
    if (hosts.count == CURL_HTTP_HOSTS_CAPACITY) return 0;
    for (int i = 0; i < hosts.count; i++)
        if (strcmp(hosts.bases[i], base) == 0) return 0;
    UPD_FormatString(hosts.bases[hosts.count++], CURL_HTTP_HOST_BASE_CAPACITY, "%s", base);
    return 1;
}

int CURL_HTTP_HostCount(void)
{
    Ready();
    return hosts.count;
}

int CURL_HTTP_FindHost(const char *address, const char **name)
{
    Ready();
    for (int i = 0; i < hosts.count; i++) {
        size_t length = strlen(hosts.bases[i]);
        if (strncmp(address, hosts.bases[i], length) == 0) {
            *name = address + length;
            return i;
        }
    }
    return -1;
}

void CURL_HTTP_HostAddress(int host, const char *name, char *address)
{
    Ready();
    UPD_FormatString(address, UPD_ADDRESS_CAPACITY, "%s%s", hosts.bases[host], name);
}

int CURL_HTTP_AnsweringHost(void)
{
    Ready();
    return hosts.answering < hosts.count ? hosts.answering : 0;
}

void CURL_HTTP_NoteAnsweringHost(int host) { hosts.answering = host; }

/* The longest wait a Retry-After is taken for, in seconds. */
static const long long kSecondsPerDay = 86400;

enum { DATE_TEXT_CAPACITY = 64 };

long CURL_HTTP_ParseRetryAfter(const char *value, long long now)
{
    while (*value == ' ' || *value == '\t') value++;
    size_t length = strcspn(value, "\r\n");
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) length--;
    if (length == 0) return -1;
    if (strspn(value, "0123456789") == length) {
        long long seconds = 0;
        for (size_t i = 0; i < length && seconds <= kSecondsPerDay; i++)
            seconds = seconds * 10 + (value[i] - '0');
        return (long)(seconds < kSecondsPerDay ? seconds : kSecondsPerDay);
    }
    /* IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT". */
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char text[DATE_TEXT_CAPACITY];
    if (length >= sizeof text) return -1;
    memcpy(text, value, length);
    text[length] = '\0';
    char weekday[4], month[4];
    int day, year, hour, minute, second, used = 0;
    if (sscanf(text, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday, &day, month,
               &year, &hour, &minute, &second, &used) != 7 ||
        used != (int)length || strlen(month) != 3)
        return -1;
    const char *found = strstr(kMonths, month);
    if (found == NULL || (found - kMonths) % 3 != 0) return -1;
    char utc[UPD_EXPIRES_TEXT_CAPACITY];
    UPD_FormatString(utc, sizeof utc, "%04d-%02d-%02dT%02d:%02d:%02dZ", year,
                     (int)(found - kMonths) / 3 + 1, day, hour, minute, second);
    long long when = 0;
    if (!UPD_ParseUtcTime(utc, &when)) return -1;
    long long wait = when - now;
    if (wait < 0) return 0;
    return (long)(wait < kSecondsPerDay ? wait : kSecondsPerDay);
}

long CURL_HTTP_BackoffMs(int roundsDone, unsigned long long *seed)
{
    if (roundsDone < 1) roundsDone = 1;
    if (roundsDone > 16) roundsDone = 16;
    long ceiling = (long)CURL_HTTP_BACKOFF_MS << (roundsDone - 1);
    /* splitmix64: each call a new, well-mixed value from the advanced state. */
    unsigned long long z = (*seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (long)(z % (unsigned long long)(ceiling + 1));
}
