// The proxy a request takes from the system's settings: the entry of the request's scheme or
// one for every scheme, and the hosts those settings send directly.
#include <gtest/gtest.h>

#include <string>

#include "transfer/proxy.h"

namespace {

// Proxy lists as Windows gives them: one for all, per scheme, several, other schemes' only.
TEST(SystemProxy, TheEntryOfTheRequestsSchemeElseOneForAll)
{
    const struct {
        const char *servers;
        const char *address;
        const char *proxy; // "" = directly
    } cases[] = {
        {"proxy.lan:3128", "http://updates.example.com/QV13/pak4.md5", "http://proxy.lan:3128"},
        {"proxy.lan:3128", "https://updates.example.com/QV13/pak4.md5", "http://proxy.lan:3128"},
        {"http=web:80;https=tls:443", "http://updates.example.com/x", "http://web:80"},
        {"http=web:80;https=tls:443", "https://updates.example.com/x", "http://tls:443"},
        {"HTTP=web:80", "http://updates.example.com/x", "http://web:80"},
        {"https=tls:443", "http://updates.example.com/x", ""},
        {"socks=s:1080", "http://updates.example.com/x", ""},
        {"ftp=f:21 any:8080", "http://updates.example.com/x", "http://any:8080"},
        {"any:8080; http=web:80", "http://updates.example.com/x", "http://web:80"},
        {"first:1;second:2", "http://updates.example.com/x", "http://first:1"},
        {"https://secure:8443", "http://updates.example.com/x", "https://secure:8443"},
        {"", "http://updates.example.com/x", ""},
        {" ; ", "http://updates.example.com/x", ""},
    };
    for (const auto &c : cases) {
        char proxy[UPD_PROXY_CAPACITY] = "unchanged";
        int named = CURL_HTTP_PickProxy(c.servers, "", c.address, proxy, sizeof proxy);
        EXPECT_STREQ(c.proxy, proxy) << c.servers << " for " << c.address;
        EXPECT_EQ(c.proxy[0] != '\0', named != 0) << c.servers << " for " << c.address;
    }
}

// The bypass list: wildcards over the host (or host and port), any case, "<local>" for names
// without a dot; the address's login and path are no part of its host.
TEST(SystemProxy, BypassedHostsGoDirectly)
{
    const struct {
        const char *bypass;
        const char *address;
        bool direct;
    } cases[] = {
        {"<local>", "http://updates/QV13/x", true},
        {"<local>", "http://127.0.0.1:47613/QV13/x", false},
        {"*.example.com", "http://dl.EXAMPLE.com/x", true},
        {"*.example.com", "http://example.com/x", false},
        {"*.example.com", "http://dl.example.com.evil.test/x", false},
        {"10.*;*.lan", "http://10.0.0.7:8080/x", true},
        {"10.*, *.lan", "http://box.LAN/x", true},
        {"127.0.0.1:47613", "http://127.0.0.1:47613/x", true},
        {"127.0.0.1:47613", "http://127.0.0.1:80/x", false},
        {"dl.example.com", "http://user:p@ss@dl.example.com/x", true},
        {"dl.example.com", "http://dl.example.com.evil.test/@dl.example.com", false},
        {"[::1]", "http://[::1]:8080/x", true},
        {"*", "https://anything.example/x", true},
        {"", "http://dl.example.com/x", false},
    };
    for (const auto &c : cases) {
        char proxy[UPD_PROXY_CAPACITY];
        int named = CURL_HTTP_PickProxy("proxy.lan:3128", c.bypass, c.address, proxy,
                                        sizeof proxy);
        EXPECT_EQ(!c.direct, named != 0) << c.bypass << " for " << c.address;
        EXPECT_EQ(std::string(c.direct ? "" : "http://proxy.lan:3128"), proxy)
            << c.bypass << " for " << c.address;
    }
}

} // namespace
