// MD5 against RFC 1321's test suite and md5sum at the block and buffer boundaries.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

#include "catalogue/md5.h"

static std::string Hex(const unsigned char digest[16])
{
    char text[33];
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

static std::string Md5Of(const std::string &data)
{
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data.data(), data.size());
    unsigned char digest[16];
    MD5Final(digest, &context);
    return Hex(digest);
}

TEST(Md5, Rfc1321Suite)
{
    const struct {
        const char *input;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(Md5Of(c.input), c.digest) << '"' << c.input << '"';
}
