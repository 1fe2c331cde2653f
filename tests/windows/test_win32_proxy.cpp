// The user's proxy settings as the system keeps them (what its settings page writes), read
// back through WinHTTP by UPD_SystemProxy.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

const wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kSettings[] = L"DefaultConnectionSettings";

// The settings record: a version, a counter, flags (1 direct, 2 a proxy), then the proxy,
// the bypass list and a configuration script's address, each a length and its bytes.
std::vector<unsigned char> Record(const std::string &server, const std::string &bypass)
{
    std::vector<unsigned char> record;
    auto add = [&record](unsigned int value) {
        for (int i = 0; i < 4; i++) record.push_back((unsigned char)(value >> (8 * i)));
    };
    add(0x46);
    add(1);
    add(server.empty() ? 1 : 3);
    for (const std::string &text : {server, bypass, std::string()}) {
        add((unsigned int)text.size());
        record.insert(record.end(), text.begin(), text.end());
    }
    record.resize(record.size() + 32);
    return record;
}

// Each test writes the user's settings; the ones before it come back afterwards.
class SystemProxySettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, NULL, 0,
                                                 KEY_READ | KEY_WRITE, NULL, &key, NULL));
        DWORD size = 0;
        if (RegQueryValueExW(key, kSettings, NULL, NULL, NULL, &size) == ERROR_SUCCESS) {
            saved.resize(size);
            had = RegQueryValueExW(key, kSettings, NULL, NULL, saved.data(), &size) ==
                  ERROR_SUCCESS;
        }
    }

    void TearDown() override
    {
        if (had) RegSetValueExW(key, kSettings, 0, REG_BINARY, saved.data(), (DWORD)saved.size());
        else RegDeleteValueW(key, kSettings);
        RegCloseKey(key);
    }

    void Use(const std::string &server, const std::string &bypass)
    {
        std::vector<unsigned char> record = Record(server, bypass);
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, kSettings, 0, REG_BINARY, record.data(),
                                                (DWORD)record.size()));
    }

    HKEY key = NULL;
    std::vector<unsigned char> saved;
    bool had = false;
};

TEST_F(SystemProxySettings, TheProxyAndItsBypassListAsTheUserSetThem)
{
    const struct {
        const char *server, *bypass;
        int named;
        const char *servers, *bypassed; // as UPD_SystemProxy gives them
    } cases[] = {
        {"proxy.lan:3128", "<local>;*.lan", 1, "proxy.lan:3128", "<local>;*.lan"},
        {"http=web:80;https=tls:443", "", 1, "http=web:80;https=tls:443", ""},
        // A bypass list alone names no proxy.
        {"", "<local>", 0, "", ""},
    };
    for (const auto &c : cases) {
        Use(c.server, c.bypass);
        char servers[256] = "unchanged", bypass[256] = "unchanged";
        EXPECT_EQ(c.named, UPD_SystemProxy("http://updates.example.com/QV13/pak4.md5", servers,
                                           sizeof servers, bypass, sizeof bypass))
            << c.server;
        EXPECT_STREQ(c.servers, servers) << c.server;
        EXPECT_STREQ(c.bypassed, bypass) << c.server;
    }
}

// A text that does not fit its buffer is given as none rather than cut.
TEST_F(SystemProxySettings, ATextTooLongForItsBufferIsNone)
{
    Use("proxy.lan:3128", "<local>");
    char servers[8] = "x", bypass[256] = "unchanged";
    EXPECT_EQ(0, UPD_SystemProxy("http://updates.example.com/", servers, sizeof servers, bypass,
                                 sizeof bypass));
    EXPECT_STREQ("", servers);
}

} // namespace
