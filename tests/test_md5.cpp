// MD5 against RFC 1321's test suite and md5sum at the block and buffer boundaries, the
// digest pass over an item's local copy, and the running digest of a stream.
#include <gtest/gtest.h>

#include "tests/fixtures/scratch_folder.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "catalogue/digest.h"
#include "catalogue/md5.h"

namespace {

// Gives two lowercase digits per byte, 32 characters in all, the same form md5sum prints, so
// results can be compared as plain strings.
static std::string Hex(const unsigned char digest[16])
{
    // Room for 32 digits and the terminator. Each snprintf writes two digits and a zero byte that
    // the next one overwrites; the last zero lands at text[32].
    char text[33];
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The one-shot reference for the streaming tests. The length comes from the string's size and not
// from a terminator, so zero bytes inside the data are hashed too.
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

TEST(Md5, StreamingInOddPiecesEqualsOneShot)
{
    std::string data(10000, '\0');
    uint32_t seed = 12345;
    // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    for (char &c : data) c = (char)((seed = seed * 1103515245u + 12345u) >> 24);
    // The lengths sit around the 64-byte block and the 56-byte padding limit, and the 0 checks
    // that an empty update changes nothing.
    const size_t pieces[] = {1, 0, 3, 63, 64, 65, 127, 7, 200, 55, 56, 4096};
    MD5Context context;
    MD5Init(&context);
    size_t at = 0;
    for (int i = 0; at < data.size(); i++) {
        // The last piece is cut to what is left. One cycle is 4737 bytes; after two cycles and
        // eight more pieces 9804 bytes are fed, so the 200 becomes 196.
        size_t piece = std::min(pieces[i % (sizeof pieces / sizeof pieces[0])], data.size() - at);
        MD5Update(&context, data.data() + at, piece);
        at += piece;
    }
    unsigned char digest[16];
    MD5Final(digest, &context);
    EXPECT_EQ(Hex(digest), Md5Of(data));
}

// The bit count is a 64-bit number in two words: the low word must carry into the high one
// (a message of 512 MiB and more).
TEST(Md5, BitCountCarriesIntoTheHighWord)
{
    // One byte adds 8 bits: 0xFFFFFFF8 + 8 wraps to 0 and carries 1. 64 bytes add 0x200:
    // 0xFFFFFF00 + 0x200 leaves 0x100 and turns the high word from 7 into 8. The third case must
    // not carry.
    const struct {
        uint32_t low, high;
        size_t length;
        uint32_t expectedLow, expectedHigh;
    } cases[] = {
        {0xFFFFFFF8u, 0, 1, 0, 1},
        {0xFFFFFF00u, 7, 64, 0x100u, 8},
        {0x00000008u, 3, 1, 0x10u, 3},
    };
    for (const auto &c : cases) {
        MD5Context context;
        MD5Init(&context);
        // Presetting the count reaches the carry without feeding 512 MiB. The digest is never
        // finished, since only the count matters here.
        context.bitCount[0] = c.low;
        context.bitCount[1] = c.high;
        const unsigned char bytes[64] = {0};
        MD5Update(&context, bytes, c.length);
        EXPECT_EQ(context.bitCount[0], c.expectedLow) << std::hex << c.low;
        EXPECT_EQ(context.bitCount[1], c.expectedHigh) << std::hex << c.low;
    }
}

// Files for UPD_DigestLocalFile in a folder of their own, removed afterwards.
class LocalDigest : public ScratchFolderTest {
protected:
    std::string Write(const std::string &name, const std::vector<unsigned char> &bytes)
    {
        std::string path = folder + "/" + name;
        EXPECT_TRUE(Fixture_WriteFile(path, std::string(bytes.begin(), bytes.end()))) << path;
        return path;
    }

};

// A xorshift generator, repeatable for a given seed. A seed of 0 would stay 0 and give only zero
// bytes, so callers pass a nonzero seed whenever the size is not 0.
std::vector<unsigned char> RandomBytes(size_t size, uint64_t seed)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        bytes[i] = (unsigned char)seed;
    }
    return bytes;
}

// Asks the system's md5sum for an independent answer. Only the first 32 characters, the digest,
// are kept; a failed start or short output gives a text that matches no digest, so the comparison
// fails.
std::string Md5sum(const std::string &path)
{
    std::string command = "md5sum -- '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == NULL) return "popen failed";
    char line[40] = {0};
    size_t got = fread(line, 1, 32, pipe);
    pclose(pipe);
    return std::string(line, got);
}

// Runs the digest pass on an item that is zero except for its path. "not read" can't be mistaken
// for 32 hex digits.
std::string Digest(const char *path)
{
    UpdateItem item = {};
    item.localPath = path;
    if (UPD_DigestLocalFile(&item) != 1) return "not read";
    return Hex(item.localDigest);
}

// Around the 64-byte block, the 56-byte padding limit and the 16384-byte read pieces, and a
// file far larger than one read.
TEST_F(LocalDigest, EqualsMd5sum)
{
    // With 55 bytes the padding byte and the 8-byte length still fit in one block (55 + 1 + 8 =
    // 64); with 56 they need a second one. The last size is 3200 reads of 16384 bytes.
    const size_t sizes[] = {0,     1,     55,    56,    63,          64,
                            65,    16383, 16384, 16385, 50u << 20};
    for (size_t size : sizes) {
        std::string path = Write("file" + std::to_string(size), RandomBytes(size, size + 1));
        EXPECT_EQ(Digest(path.c_str()), Md5sum(path)) << size << " bytes";
        std::filesystem::remove(path);
    }
}

TEST_F(LocalDigest, ShowFilePrintsTheDigestLine)
{
    std::string path = Write("abc.pak", {'a', 'b', 'c'});
    // The line has md5sum's form, with two spaces before the path. Silent wins over showFile, and
    // the digest itself must come out the same in all three cases.
    const struct {
        int showFile, silent;
        std::string expected;
    } cases[] = {
        {1, 0, "900150983cd24fb0d6963f7d28e17f72  " + path + "\n"},
        {0, 0, ""},
        {1, 1, ""},
    };
    for (const auto &c : cases) {
        upd_options.showFile = c.showFile;
        upd_options.silent = c.silent;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Digest(path.c_str()), "900150983cd24fb0d6963f7d28e17f72");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected)
            << "showFile " << c.showFile << " silent " << c.silent;
    }
}

TEST_F(LocalDigest, MissingFileReturnsZeroAndPrintsNothing)
{
    upd_options.showFile = 1;
    std::string path = folder + "/missing.pak";
    UpdateItem item = {};
    item.localPath = path.c_str();
    // A filler that is neither zero nor a likely digest shows up both a cleared and a partly
    // written result.
    memset(item.localDigest, 0xAB, sizeof item.localDigest);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPD_DigestLocalFile(&item), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (unsigned char byte : item.localDigest) EXPECT_EQ(byte, 0xAB) << "digest changed";
}

std::string Sha256Hex(const unsigned char *digest)
{
    char text[65];
    for (int i = 0; i < 32; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Files hashed two at a time give each its own digest, the one UPD_Sha256File gives, in the
// caller's order whatever the sizes' order; past the first 64 too; a missing file is unread.
TEST_F(LocalDigest, Sha256OfSeveralFilesEqualsEachAlone)
{
    std::vector<std::string> paths;
    std::vector<long long> sizes;
    for (size_t size : {(size_t)3, (size_t)0, (size_t)5 << 20, (size_t)1, ((size_t)2 << 20) + 7}) {
        paths.push_back(Write("big" + std::to_string(paths.size()), RandomBytes(size, size + 3)));
        sizes.push_back((long long)size);
    }
    // Replaces the first path with a file of known digest. It is 3 bytes long as well, so sizes[0]
    // stays right.
    paths[0] = Write("abc", {'a', 'b', 'c'});
    paths.push_back(folder + "/missing.pak");
    // The missing file, at index 5, claims the largest size of all, so a size given by the caller
    // must not pass for a file that was read.
    sizes.push_back(1 << 30);
    // Brings the list to 5 + 1 + 66 = 72 files, with lengths from 0 to 2405 bytes.
    for (int i = 0; i < 66; i++) {
        paths.push_back(Write("small" + std::to_string(i), RandomBytes(i * 37, i)));
        sizes.push_back(i * 37);
    }
    // These pointers refer to the strings in paths, which must not change from here on.
    std::vector<const char *> names;
    for (const std::string &path : paths) names.push_back(path.c_str());
    int count = (int)names.size();

    // The sizes are optional: the second pass gives none and must produce the same results.
    for (const long long *given : {(const long long *)sizes.data(), (const long long *)nullptr}) {
        // The array starts uninitialised, so the zeros expected for the missing file have to be
        // written by the call.
        std::unique_ptr<unsigned char[][32]> sha(new unsigned char[count][32]);
        std::vector<int> read(count, -1);
        EXPECT_EQ(UPD_Sha256Files(names.data(), given, count, sha.get(), read.data()),
                  count - 1);
        EXPECT_EQ(Sha256Hex(sha[0]),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        for (int i = 0; i < count; i++) {
            unsigned char alone[32] = {0};
            int readAlone = UPD_Sha256File(names[i], alone);
            EXPECT_EQ(read[i], readAlone) << names[i];
            EXPECT_EQ(Sha256Hex(sha[i]), Sha256Hex(alone)) << names[i];
        }
        EXPECT_EQ(read[5], 0);
        EXPECT_EQ(Sha256Hex(sha[5]), std::string(64, '0'));
    }
    EXPECT_EQ(UPD_Sha256Files(nullptr, nullptr, 0, nullptr, nullptr), 0);
}

// Bytes fed in uneven pieces, far more than the digest's ring holds, hash as in one piece;
// a second stream after the first starts afresh, and finishing none is harmless.
TEST(StreamDigest, EqualsTheDigestOfAllBytesFed)
{
    // Nothing has been started yet, and a null digest asks for no result.
    UPD_StreamDigestFinish(nullptr);
    std::string data(9 * 1024 * 1024 + 123, '\0');
    unsigned seed = 7;
    for (char &c : data) c = (char)((seed = seed * 1103515245u + 12345u) >> 16);
    for (int round = 0; round < 2; round++) {
        UPD_StreamDigestStart();
        size_t piece = 1;
        // Piece lengths run 1, 8, 57, 400, 2801, 19608, 137257, 60779 and so on, never above
        // 300007. The final step may carry the position past the end, so the length fed is cut to
        // the bytes that remain.
        for (size_t at = 0; at < data.size(); at += piece, piece = piece * 7 % 300007 + 1)
            UPD_StreamDigestFeed(data.data() + at, std::min(piece, data.size() - at));
        unsigned char digest[16];
        UPD_StreamDigestFinish(digest);
        EXPECT_EQ(Hex(digest), Md5Of(data)) << "round " << round;
    }
    // A stream that is started and fed nothing must give the MD5 of the empty message, with
    // nothing left over from the rounds before.
    UPD_StreamDigestStart();
    unsigned char empty[16];
    UPD_StreamDigestFinish(empty);
    EXPECT_EQ(Hex(empty), "d41d8cd98f00b204e9800998ecf8427e");
}

} // namespace
