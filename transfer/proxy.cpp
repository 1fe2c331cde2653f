/* proxy.cpp: which proxy each request goes through: the environment's, as libcurl reads it,
 * or else the one the user set for the system; and what a proxy's refusal tells the player. */
#include "transfer/proxy.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <curl/curl.h>

#include "base/console.h"
#include "base/outcome.h"
#include "platform/platform.h"

enum { SCHEME_CAPACITY = 16 };

/* The system's proxy, asked once for the scheme and host of the requests of a run. */
static struct {
    char key[UPD_PROXY_CAPACITY];   /* "SCHEME://HOST:PORT" it was asked for; "" = not asked */
    char proxy[UPD_PROXY_CAPACITY]; /* its proxy as a URL; "" = directly */
} systemChoice;

/* The proxy the last request went through, as it was named (a URL, possibly with a login);
 * "" = none. */
static char inUse[UPD_PROXY_CAPACITY];

/* Parts of an address: its scheme, and its authority ("HOST:PORT") with and without port. */
struct AddressParts {
    char scheme[SCHEME_CAPACITY];    /* "http", "https"; "" = none given */
    char hostPort[UPD_PROXY_CAPACITY]; /* without a login */
    char host[UPD_PROXY_CAPACITY];   /* without a port; an IPv6 address keeps its brackets */
};

static void SplitAddress(const char *address, AddressParts *parts)
{
    const char *rest = address;
    const char *mark = strstr(address, "://");
    parts->scheme[0] = '\0';
    if (mark != NULL) {
        UPD_FormatString(parts->scheme, sizeof parts->scheme, "%.*s", (int)(mark - address),
                         address);
        rest = mark + 3;
    }
    int length = (int)strcspn(rest, "/?#");
    const char *at = (const char *)memchr(rest, '@', (size_t)length);
    while (at != NULL) { /* the last "@" ends the login, which may hold another */
        length -= (int)(at + 1 - rest);
        rest = at + 1;
        at = (const char *)memchr(rest, '@', (size_t)length);
    }
    UPD_FormatString(parts->hostPort, sizeof parts->hostPort, "%.*s", length, rest);
    const char *close = strchr(parts->hostPort, ']');
    const char *colon = strrchr(close != NULL ? close : parts->hostPort, ':');
    int hostLength = colon != NULL ? (int)(colon - parts->hostPort) : length;
    UPD_FormatString(parts->host, sizeof parts->host, "%.*s", hostLength, parts->hostPort);
}

/* 1 when text matches pattern, ignoring case, each "*" of pattern standing for any run of
 * characters. */
static int MatchesPattern(const char *pattern, const char *text)
{
    const char *star = NULL, *resume = NULL;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (tolower((unsigned char)*pattern) == tolower((unsigned char)*text)) {
            pattern++;
            text++;
        } else if (star != NULL) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return 0;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == '\0';
}

static int IsListSeparator(char c)
{
    return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Copies the next entry of a list from *list into entry (capacity bytes) and moves *list past
 * it. 0 when the list has no entry left. */
static int NextEntry(const char **list, char *entry, int capacity)
{
    const char *at = *list;
    while (*at != '\0' && IsListSeparator(*at)) at++;
    if (*at == '\0') return 0;
    const char *end = at;
    while (*end != '\0' && !IsListSeparator(*end)) end++;
    UPD_FormatString(entry, capacity, "%.*s", (int)(end - at), at);
    *list = end;
    return 1;
}

/* 1 when the bypass list sends a request to parts directly. */
static int Bypassed(const char *bypass, const AddressParts &parts)
{
    char entry[UPD_PROXY_CAPACITY];
    while (NextEntry(&bypass, entry, sizeof entry)) {
        if (strcasecmp(entry, "<local>") == 0) {
            if (strchr(parts.host, '.') == NULL && strchr(parts.host, ':') == NULL) return 1;
        } else if (MatchesPattern(entry, parts.host) || MatchesPattern(entry, parts.hostPort)) {
            return 1;
        }
    }
    return 0;
}

int CURL_HTTP_PickProxy(const char *servers, const char *bypass, const char *address,
                        char *proxy, int capacity)
{
    UPD_FormatString(proxy, capacity, "%s", "");
    AddressParts parts;
    SplitAddress(address, &parts);
    char entry[UPD_PROXY_CAPACITY], chosen[UPD_PROXY_CAPACITY] = "",
                                    anyScheme[UPD_PROXY_CAPACITY] = "";
    while (chosen[0] == '\0' && NextEntry(&servers, entry, sizeof entry)) {
        const char *equals = strchr(entry, '=');
        const char *mark = strstr(entry, "://");
        if (equals != NULL && (mark == NULL || equals < mark)) {
            size_t length = (size_t)(equals - entry);
            if (length == strlen(parts.scheme) && strncasecmp(entry, parts.scheme, length) == 0)
                UPD_FormatString(chosen, sizeof chosen, "%s", equals + 1);
        } else if (anyScheme[0] == '\0') {
            UPD_FormatString(anyScheme, sizeof anyScheme, "%s", entry);
        }
    }
    const char *found = chosen[0] != '\0' ? chosen : anyScheme;
    if (found[0] == '\0' || Bypassed(bypass, parts)) return 0;
    UPD_FormatString(proxy, capacity, "%s%s", strstr(found, "://") != NULL ? "" : "http://",
                     found);
    return 1;
}

/* The value of the first environment variable that names a proxy for scheme, the way libcurl
 * looks for one; NULL when none is set. */
static const char *EnvironmentProxy(const char *scheme)
{
    static const char *const forHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY", NULL};
    static const char *const forHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY", NULL};
    const char *const *names = strcasecmp(scheme, "https") == 0 ? forHttps : forHttp;
    for (; *names != NULL; names++) {
        const char *value = getenv(*names);
        if (value != NULL) return value;
    }
    return NULL;
}

void CURL_HTTP_UseProxy(void *handle, const char *address)
{
    AddressParts parts;
    SplitAddress(address, &parts);
    const char *named = EnvironmentProxy(parts.scheme);
    if (named != NULL) {
        UPD_FormatString(inUse, sizeof inUse, "%s", named);
        return;
    }
    char key[UPD_PROXY_CAPACITY];
    UPD_FormatString(key, sizeof key, "%s://%s", parts.scheme, parts.hostPort);
    if (strcmp(key, systemChoice.key) != 0) {
        char servers[UPD_PROXY_CAPACITY], bypass[UPD_PROXY_CAPACITY];
        UPD_SystemProxy(address, servers, sizeof servers, bypass, sizeof bypass);
        CURL_HTTP_PickProxy(servers, bypass, address, systemChoice.proxy,
                            sizeof systemChoice.proxy);
        UPD_FormatString(systemChoice.key, sizeof systemChoice.key, "%s", key);
        if (systemChoice.proxy[0] != '\0')
            UPD_DebugPrint("[I] The system's proxy: %s\n", systemChoice.proxy);
    }
    UPD_FormatString(inUse, sizeof inUse, "%s", systemChoice.proxy);
    if (systemChoice.proxy[0] != '\0')
        curl_easy_setopt((CURL *)handle, CURLOPT_PROXY, systemChoice.proxy);
}

void CURL_HTTP_ExplainProxyRefusal(long status)
{
    if (status != 407 || inUse[0] == '\0') return;
    AddressParts parts;
    SplitAddress(inUse, &parts);
    UPD_Print("Error: the proxy at %s asks for a login; put it in the proxy address "
              "(http://user:password@%s).\n",
              parts.hostPort, parts.hostPort);
    UPD_NoteCause(CAUSE_PROXY_LOGIN, 0, 0, parts.hostPort);
}
