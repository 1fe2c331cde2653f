/* proxy.h: which proxy each request goes through: the environment's, as libcurl reads it, or
 * else the one the user set for the system; and what a proxy's refusal tells the player. */
#ifndef QV_PROXY_H
#define QV_PROXY_H

enum {
    /* Bytes of a proxy address or a list of hosts to reach directly, NUL included. */
    UPD_PROXY_CAPACITY = 1024
};

/* Picks the proxy for address (a whole URL) from a system's proxy list servers and its list
 * of hosts to reach directly, bypass (both as UPD_SystemProxy gives them). The first entry
 * "SCHEME=HOST:PORT" of address's scheme wins, else the first entry without a scheme ("socks="
 * and other schemes' entries are not ours); an entry without "://" is an HTTP proxy. A bypass
 * entry matches address's host or HOST:PORT, ignoring case, each "*" standing for any run of
 * characters; "<local>" matches a host name without a dot. Writes the proxy as a URL
 * ("http://HOST:PORT") into proxy, capacity bytes, and returns 1; 0 with proxy "" when
 * address goes directly. */
int CURL_HTTP_PickProxy(const char *servers, const char *bypass, const char *address,
                        char *proxy, int capacity);

/* Sets the proxy of a request (a CURL easy handle) to address. When the environment names a
 * proxy for address's scheme (http: "http_proxy", in lower case only, since a web server may
 * set the upper-case one from a request's header; https: "https_proxy" or "HTTPS_PROXY";
 * either: "all_proxy" or "ALL_PROXY"; set at all, even empty), libcurl reads it as usual.
 * Otherwise the system's proxy for address (UPD_SystemProxy, asked once a run per scheme and
 * host) is set on the handle; "no_proxy"/"NO_PROXY" still apply. Remembers the proxy the
 * request goes through, for CURL_HTTP_ExplainProxyRefusal. */
void CURL_HTTP_UseProxy(void *handle, const char *address);

/* After the failure line of a request that ended with status: for 407 from the proxy the last
 * request went through, notes that as the failure's cause and prints "Error: the proxy at HOST asks for a login; put it in the proxy
 * address (http://user:password@HOST).\n" (HOST: the proxy's host and port, without any
 * login). Nothing for any other status, or when no proxy was in use. */
void CURL_HTTP_ExplainProxyRefusal(long status);

#endif
