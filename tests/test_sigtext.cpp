// The texts beside the files on the update server, written as qv_publish writes them and read
// as the updater reads them: the signature text with its patch offers, and the name text.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/sigtext.h"

namespace {

static std::string Hex(const unsigned char digest[16])
{
    char text[33];
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// A signature text counts when it begins with 32 hexadecimal digits of either case.
TEST(DigestText, OnlyThirtyTwoHexDigitsAtTheStartCount)
{
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"d41d8cd98f00b204e9800998ecf8427e", true},
        {"D41D8CD98F00B204E9800998ECF8427E  pak4.pak\n", true},
        {"d41d8cd98f00b204e9800998ecf8427", false}, // 31 digits
        {"", false},
        {"<!DOCTYPE html><html>d41d8cd98f00b204e9800998ecf8427e", false},
        {" d41d8cd98f00b204e9800998ecf8427e", false},
        {"g41d8cd98f00b204e9800998ecf8427e", false},
    };
    for (const auto &c : cases) {
        unsigned char digest[16] = {0};
        EXPECT_EQ(UPD_ParseDigestText(c.text, digest) == 1, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
        }
    }
}

// A patch counts only on its own line after the first, for exactly the package's digest, with
// a plain positive size; anything else offers none.
TEST(DigestText, PatchOffersMatchTheLocalDigestOnly)
{
    const char *local = "0a41ec9e1023274f788cfa8e6c7768d2";
    unsigned char from[16];
    ASSERT_TRUE(UPD_ParseDigestText(local, from));
    const std::string first = "d41d8cd98f00b204e9800998ecf8427e  pak4.pak\n";
    const struct {
        std::string rest;
        long long size; // -1: no offer
    } cases[] = {
        {"delta 0a41ec9e1023274f788cfa8e6c7768d2 1373634\n", 1373634},
        {"delta 0A41EC9E1023274F788CFA8E6C7768D2 12\r\n", 12},
        {"delta ffffffffffffffffffffffffffffffff 9\ndelta 0a41ec9e1023274f788cfa8e6c7768d2 7", 7},
        {"delta 1a41ec9e1023274f788cfa8e6c7768d2 1373634\n", -1}, // another digest
        {"delta 0a41ec9e1023274f788cfa8e6c7768d2 0\n", -1},
        {"delta 0a41ec9e1023274f788cfa8e6c7768d2 -5\n", -1},
        {"delta 0a41ec9e1023274f788cfa8e6c7768d2 12x\n", -1},
        {"delta 0a41ec9e1023274f788cfa8e6c7768d2 99999999999999\n", -1}, // beyond 2^40
        {"delta 0a41ec9e1023274f788cfa8e6c7768d2\n", -1},
        {" delta 0a41ec9e1023274f788cfa8e6c7768d2 5\n", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        long long size = -1;
        int found = UPD_FindPatchOffer((first + c.rest).c_str(), from, &size);
        EXPECT_EQ(found ? size : -1, c.size) << c.rest;
    }
    // The first line is the digest's own, never an offer.
    long long size = -1;
    EXPECT_EQ(UPD_FindPatchOffer("delta 0a41ec9e1023274f788cfa8e6c7768d2 5", from, &size), 0);
}

// What the writer puts in a signature text reads back: the digest, and each offer it says it
// holds, while the text stays within the 1023 bytes the updater reads. The digest line is
// 35 bytes and the name; each offer line here 47: with a name of 48 bytes twenty offers make
// exactly 1023 bytes, with one byte more only nineteen fit.
TEST(DigestText, WrittenTextReadsBackWithinTheLimit)
{
    unsigned char digest[16];
    for (int i = 0; i < 16; i++) digest[i] = (unsigned char)(0xF0 - i);
    std::vector<PatchOffer> offers(25);
    for (int i = 0; i < (int)offers.size(); i++) {
        for (int j = 0; j < 16; j++) offers[i].from[j] = (unsigned char)(j == 0 ? i : 0xA0 + j);
        offers[i].size = 1000000 + i; // seven digits
    }
    const struct {
        size_t nameLength;
        int count;     // offers given
        int held;      // offers the text holds
        size_t length; // bytes of the text
    } cases[] = {
        {8, 0, 0, 43},
        {8, 3, 3, 43 + 3 * 47},
        {48, 25, 20, 1023},
        {49, 25, 19, 84 + 19 * 47},
        {48, 20, 20, 1023},
    };
    for (const auto &c : cases) {
        std::string name(c.nameLength, 'p');
        char text[UPD_SIGNATURE_CAPACITY];
        memset(text, 'x', sizeof text);
        int held = UPD_WriteSignatureText(text, digest, name.c_str(), offers.data(), c.count);
        SCOPED_TRACE("name of " + std::to_string(c.nameLength) + " bytes, " +
                     std::to_string(c.count) + " offers");
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(strlen(text), c.length);
        EXPECT_EQ(std::string(text, 35 + c.nameLength), Hex(digest) + "  " + name + "\n");
        unsigned char parsed[16];
        ASSERT_TRUE(UPD_ParseDigestText(text, parsed));
        EXPECT_EQ(Hex(parsed), Hex(digest));
        for (int i = 0; i < c.count; i++) {
            long long size = -1;
            int found = UPD_FindPatchOffer(text, offers[i].from, &size);
            EXPECT_EQ(found, i < c.held ? 1 : 0) << "offer " << i;
            if (found) {
                EXPECT_EQ(size, offers[i].size) << "offer " << i;
            }
        }
    }
}

// A name text reads back as the name written, also when a server sends it with CR LF, and a
// name that fills the buffer the updater fetches it into loses nothing.
TEST(NameText, WrittenNameReadsBack)
{
    const std::string longest(UPD_DOWNLOAD_NAME_CAPACITY - 1, 'n');
    const struct {
        std::string name;
        const char *ending; // what the server put after the written text; "" = as written
    } cases[] = {
        {"quorvalin_setup.exe", ""},
        {"quorvalin_setup.exe", "\r\n"},
        {longest, ""},
    };
    for (const auto &c : cases) {
        char written[UPD_SIGNATURE_CAPACITY];
        UPD_WriteNameText(written, sizeof written, c.name.c_str());
        std::string served = written;
        if (c.ending[0] != '\0') served = c.name + c.ending;
        char fetched[UPD_DOWNLOAD_NAME_CAPACITY] = {0}; // the transfer keeps 63 bytes
        memcpy(fetched, served.data(), std::min(served.size(), sizeof fetched - 1));
        UPD_CutNameText(fetched, sizeof fetched);
        EXPECT_EQ(std::string(fetched), c.name) << served;
    }
}

} // namespace
