// The run's hosts in the order a fetch tries them, a busy server's Retry-After, and the
// jittered pause between rounds over the hosts.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "base/settings.h"
#include "transfer/hosts.h"

namespace {

std::string Address(int host, const char *name)
{
    static char address[UPD_ADDRESS_CAPACITY];
    CURL_HTTP_HostAddress(host, name, address);
    return address;
}

// Mirrors come after the compiled-in hosts, in the order added, once each; an address is
// traced back to its host and the file's name on it.
TEST(Hosts, MirrorsFollowTheCompiledInHosts)
{
    CURL_HTTP_ResetHosts();
    const int compiled = CURL_HTTP_HostCount();
    ASSERT_GE(compiled, 1);
    char primary[UPD_ADDRESS_CAPACITY];
    UPD_ServerAddress(primary, "pak4.pak");
    EXPECT_EQ(Address(0, "pak4.pak"), primary);

    EXPECT_TRUE(CURL_HTTP_AddMirror("http://127.0.0.1:9/m/QV13/"));
    EXPECT_TRUE(CURL_HTTP_AddMirror("https://cdn.example.net/QV13/"));
    EXPECT_FALSE(CURL_HTTP_AddMirror("http://127.0.0.1:9/m/QV13/"));
    ASSERT_EQ(CURL_HTTP_HostCount(), compiled + 2);
    EXPECT_EQ(Address(compiled + 1, "by-hash/ab"), "https://cdn.example.net/QV13/by-hash/ab");

    const char *name = NULL;
    EXPECT_EQ(CURL_HTTP_FindHost("http://127.0.0.1:9/m/QV13/pak6.zip", &name), compiled);
    EXPECT_STREQ(name, "pak6.zip");
    EXPECT_EQ(CURL_HTTP_FindHost(primary, &name), 0);
    EXPECT_STREQ(name, "pak4.pak");
    EXPECT_EQ(CURL_HTTP_FindHost("http://elsewhere.invalid/QV13/pak4.pak", &name), -1);

    // A fetch starts where the previous one was answered; a new run at the primary.
    CURL_HTTP_NoteAnsweringHost(compiled);
    EXPECT_EQ(CURL_HTTP_AnsweringHost(), compiled);
    CURL_HTTP_ResetHosts();
    EXPECT_EQ(CURL_HTTP_AnsweringHost(), 0);
    EXPECT_EQ(CURL_HTTP_HostCount(), compiled);
    for (int i = 0; i < CURL_HTTP_HOSTS_CAPACITY; i++)
        CURL_HTTP_AddMirror(("http://m" + std::to_string(i) + "/").c_str());
    EXPECT_EQ(CURL_HTTP_HostCount(), (int)CURL_HTTP_HOSTS_CAPACITY);
    CURL_HTTP_ResetHosts();
}

TEST(Hosts, RetryAfterIsSecondsOrAnHttpDate)
{
    const long long now = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const struct {
        const char *value;
        long seconds; // -1 = not a Retry-After
    } cases[] = {
        {"2", 2},
        {" 120 \r\n", 120},
        {"0", 0},
        {"99999999999999999999", 86400},
        {"Sun, 06 Nov 1994 08:49:39 GMT", 2},
        {"Sun, 06 Nov 1994 08:50:37 GMT\r\n", 60},
        {"Sun, 06 Nov 1994 08:49:00 GMT", 0},
        {"Mon, 06 Nov 1995 08:49:37 GMT", 86400},
        {"", -1},
        {"-5", -1},
        {"2.5", -1},
        {"soon", -1},
        {"Sun, 06 Foo 1994 08:49:39 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:39", -1},
        {"Sun, 31 Feb 1994 08:49:39 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:39 GMT and more", -1},
        {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(CURL_HTTP_ParseRetryAfter(c.value, now), c.seconds);
    }
}

// Full jitter: any share of 1 s after the first round, of 2 s after the second, spread over
// the whole range, and the same for the same seed.
TEST(Hosts, BackoffIsAJitteredShareOfADoublingPause)
{
    for (int rounds = 1; rounds <= 2; rounds++) {
        SCOPED_TRACE(rounds);
        const long ceiling = 1000L << (rounds - 1);
        unsigned long long seed = 42, again = 42;
        long lowest = ceiling, highest = 0;
        std::set<long> seen;
        for (int i = 0; i < 2000; i++) {
            long pause = CURL_HTTP_BackoffMs(rounds, &seed);
            ASSERT_GE(pause, 0);
            ASSERT_LE(pause, ceiling);
            EXPECT_EQ(CURL_HTTP_BackoffMs(rounds, &again), pause);
            lowest = pause < lowest ? pause : lowest;
            highest = pause > highest ? pause : highest;
            seen.insert(pause);
        }
        EXPECT_LT(lowest, ceiling / 10);
        EXPECT_GT(highest, ceiling * 9 / 10);
        EXPECT_GT(seen.size(), 500u);
    }
    unsigned long long a = 1, b = 2;
    EXPECT_NE(CURL_HTTP_BackoffMs(1, &a), CURL_HTTP_BackoffMs(1, &b));
}

} // namespace
