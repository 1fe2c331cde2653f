// Applying patches: round trips made with libzstd's own patch-from compression, an empty old
// package and an empty result, and every refusal, each leaving the old package untouched.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <zstd.h>

#include "archive/delta.h"
#include "tests/fixtures/scratch_folder.h"
#include "tests/fixtures/zip_fixture.h"

namespace {

// What a patch is made with: the old bytes as the prefix, long-distance matching, a window
// that covers the old and the new bytes, a checksum; contentSize 0 leaves the size out.
std::string MakePatch(const std::string &oldBytes, const std::string &newBytes,
                      int contentSize = 1, int windowLog = 0)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (windowLog == 0) {
        windowLog = 10;
        while (((size_t)1 << windowLog) < oldBytes.size() + newBytes.size()) windowLog++;
    }
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, contentSize);
    ZSTD_CCtx_refPrefix(cctx, oldBytes.data(), oldBytes.size());
    std::string patch(ZSTD_compressBound(newBytes.size()), '\0');
    size_t size = ZSTD_compress2(cctx, &patch[0], patch.size(), newBytes.data(),
                                 newBytes.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(size)) return "";
    patch.resize(size);
    return patch;
}

// Word-like text of about size bytes: compressible, as packages of game data mostly are.
std::string Words(size_t size, uint32_t seed)
{
    static const char *const kWords[] = {"entity", "origin", "angle", "model", "spawnflags",
                                         "target", "light", "brush", "texture", "sound"};
    std::string noise = Fixture_Noise(size / 4 + 16, seed), text;
    for (size_t i = 0; text.size() < size; i++) {
        text += kWords[(unsigned char)noise[i % noise.size()] % 10];
        text += (unsigned char)noise[(i + 1) % noise.size()] & 1 ? " " : "\n";
        text += std::to_string((unsigned char)noise[(i + 2) % noise.size()]);
    }
    text.resize(size);
    return text;
}

std::string Upper(std::string text)
{
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

class DeltaTest : public ScratchFolderTest {
protected:
    void SetUp() override
    {
        ScratchFolderTest::SetUp();
        oldPath = folder + "/pak4.pak";
        patchPath = folder + "/pak4.qvdelta";
        outPath = folder + "/pak4.pak.1-0.qvtmp";
    }

    void TearDown() override
    {
        if (!mountPoint.empty()) umount2(mountPoint.c_str(), MNT_DETACH);
        ScratchFolderTest::TearDown();
    }

    // Writes the old package and the patch, applies it into out (expecting a result of
    // expectedSize bytes, -1 = unknown); returns FS_ApplyPatch's result with the reason in
    // reason.
    int Apply(const std::string &oldBytes, const std::string &patch, const std::string &digest,
              const std::string &out = "", long long expectedSize = -1)
    {
        EXPECT_TRUE(Fixture_WriteFile(oldPath, oldBytes));
        EXPECT_TRUE(Fixture_WriteFile(patchPath, patch));
        char text[FS_PATCH_REASON_CAPACITY];
        memset(text, 'x', sizeof text);
        int result = FS_ApplyPatch(oldPath.c_str(), patchPath.c_str(),
                                   (out.empty() ? outPath : out).c_str(), digest.c_str(),
                                   expectedSize, text, sizeof text);
        reason = text;
        return result;
    }

    std::string oldPath, patchPath, outPath, reason, mountPoint;
};

TEST_F(DeltaTest, RoundTripsGiveTheNewPackageAndLeaveTheOldOne)
{
    std::string large = Words(3 << 20, 7);
    std::string edited = large;
    for (size_t at : {(size_t)100, (size_t)1 << 20, (size_t)3 << 20 >> 1, large.size() - 5000})
        edited.replace(at, 4096, Fixture_Noise(4096, (uint32_t)at));
    edited.insert(2 << 20, Words(10000, 9)); // the rest moves: found by long matches
    const struct {
        const char *what;
        std::string oldBytes, newBytes;
    } cases[] = {
        {"five changed regions of a 3 MiB package", large, edited},
        {"an empty old package", "", Words(70000, 3)},
        {"an empty result", Words(5000, 4), ""},
        {"a result shorter than the old package", large, large.substr(0, 1 << 20)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string patch = MakePatch(c.oldBytes, c.newBytes);
        ASSERT_FALSE(patch.empty());
        std::string digest = Fixture_Md5Hex(c.newBytes);
        // The digest is compared without regard to case; the out file is replaced whole.
        ASSERT_TRUE(Fixture_WriteFile(outPath, std::string(100, 'j')));
        EXPECT_EQ(Apply(c.oldBytes, patch, Upper(digest)), 0) << reason;
        EXPECT_EQ(reason, "");
        EXPECT_EQ(Fixture_ReadFile(outPath), c.newBytes);
        EXPECT_EQ(Fixture_ReadFile(oldPath), c.oldBytes);
    }
    // The prefix carried the unchanged bytes: the patch holds little more than the changes.
    EXPECT_LT(MakePatch(large, edited).size(), 40000u);
    // A result of the size expected applies as well.
    EXPECT_EQ(Apply(large, MakePatch(large, edited), Fixture_Md5Hex(edited), "",
                    (long long)edited.size()), 0) << reason;
    EXPECT_EQ(Fixture_ReadFile(outPath), edited);
}

TEST_F(DeltaTest, OutputKeepsThePermissionsOfTheFileItReplaces)
{
    ASSERT_TRUE(Fixture_WriteFile(outPath, "old temporary"));
    ASSERT_EQ(chmod(outPath.c_str(), 0640), 0);
    std::string newBytes = Words(20000, 2);
    EXPECT_EQ(Apply(Words(20000, 1), MakePatch(Words(20000, 1), newBytes), Fixture_Md5Hex(newBytes)), 0)
        << reason;
    struct stat info;
    ASSERT_EQ(stat(outPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(Fixture_ReadFile(outPath), newBytes);
}

TEST_F(DeltaTest, RefusalsSayWhyAndNeverTouchTheOldPackage)
{
    const std::string oldBytes = Words(200000, 11);
    std::string newBytes = oldBytes;
    newBytes.replace(50000, 3000, Fixture_Noise(3000, 12));
    const std::string patch = MakePatch(oldBytes, newBytes);
    const std::string digest = Fixture_Md5Hex(newBytes);
    ASSERT_GT(patch.size(), 100u);

    std::string corrupt = patch;
    corrupt[corrupt.size() / 2] ^= 0x20;
    // A window descriptor asking for 4 GiB (exponent 22): a frame of many segments, so that
    // the descriptor is there, with its byte changed.
    std::string wide = MakePatch("", Words(8192, 13), 1, 10);
    ASSERT_EQ(wide[4] & 0x20, 0) << "a single segment has no window descriptor";
    wide[5] = (char)(22 << 3);
    std::string linkPath = folder + "/hard-link.pak";

    const struct {
        const char *what;
        std::string oldBytes, patch, digest, out, words;
    } cases[] = {
        {"cut by one byte", oldBytes, patch.substr(0, patch.size() - 1), digest, "",
         "cut short or damaged"},
        {"cut to its header", oldBytes, patch.substr(0, 12), digest, "", "cut short or damaged"},
        // Either the frame's checksum or the result's MD5 catches these two.
        {"a corrupt byte", oldBytes, corrupt, digest, "", ""},
        {"another result than the signature's", oldBytes, patch, Fixture_Md5Hex("other"), "",
         "does not match its signature (MD5 " + digest + ", not " + Fixture_Md5Hex("other") + ")"},
        {"made without its content size", oldBytes, MakePatch(oldBytes, newBytes, 0), digest,
         "", "does not state the size of its result"},
        {"made against another old package", Words(200000, 99), patch, digest, "", ""},
        {"bytes after its frame", oldBytes, patch + "tail", digest, "",
         "holds 4 bytes after its frame"},
        {"two frames", oldBytes, patch + patch, digest, "", "bytes after its frame"},
        {"a window above 2 GiB", "", wide, Fixture_Md5Hex(Words(8192, 13)), "",
         "asks for a window of 4096 MiB, above the 2048 MiB allowed"},
        {"not a zstd frame", oldBytes, "PK\3\4 a zip archive", digest, "",
         "is not a zstd frame"},
        {"an empty patch", oldBytes, "", digest, "", "is not a zstd frame"},
        {"a digest that is none", oldBytes, patch, "0123", "", "is not 32 hexadecimal digits"},
        {"a digest with more after it", oldBytes, patch, digest + "  pak4.pak", "",
         "is not 32 hexadecimal digits"},
        {"out is the old package", oldBytes, patch, digest, oldPath, "would overwrite"},
        {"out is a link to the old package", oldBytes, patch, digest, linkPath,
         "would overwrite"},
        {"out in a missing folder", oldBytes, patch, digest, folder + "/no-such/out",
         "cannot tell the free space of " + folder + "/no-such: "},
        {"out is a folder", oldBytes, patch, digest, folder + "/a-folder",
         "cannot make " + folder + "/a-folder of 200000 bytes: "},
    };
    ASSERT_EQ(mkdir((folder + "/a-folder").c_str(), 0755), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(linkPath.c_str());
        ASSERT_TRUE(Fixture_WriteFile(oldPath, c.oldBytes));
        ASSERT_EQ(link(oldPath.c_str(), linkPath.c_str()), 0);
        EXPECT_EQ(Apply(c.oldBytes, c.patch, c.digest, c.out), 1);
        EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        EXPECT_NE(reason.compare(0, 7, "Error: "), 0) << reason;
        EXPECT_EQ(Fixture_ReadFile(oldPath), c.oldBytes);
    }
    // A missing patch or old package names what could not be read.
    EXPECT_EQ(Apply(oldBytes, patch, digest), 0) << reason;
    char text[FS_PATCH_REASON_CAPACITY];
    std::string missing = folder + "/missing";
    EXPECT_EQ(FS_ApplyPatch(oldPath.c_str(), missing.c_str(), outPath.c_str(), digest.c_str(),
                            -1, text, sizeof text), 1);
    EXPECT_NE(std::string(text).find("cannot read the patch " + missing), std::string::npos);
    EXPECT_EQ(FS_ApplyPatch(missing.c_str(), patchPath.c_str(), outPath.c_str(), digest.c_str(),
                            -1, text, sizeof text), 1);
    EXPECT_NE(std::string(text).find("cannot read the package " + missing), std::string::npos);
}

// A frame of a few bytes that states a result of contentSize bytes and holds none: many
// segments (a window of 1 KiB), an 8-byte content size, and one empty raw block, the last.
std::string StatingFrame(unsigned long long contentSize)
{
    std::string frame("\x28\xB5\x2F\xFD", 4);
    frame += (char)0xC0; // an 8-byte content size, not a single segment, no checksum
    frame += (char)0x00; // the window descriptor: 1 KiB
    for (int i = 0; i < 8; i++) frame += (char)(contentSize >> (8 * i) & 0xFF);
    frame += std::string("\x01\x00\x00", 3);
    return frame;
}

// The size a frame states for its result is judged before a byte of it is reserved: the
// expected size when known, else at most twice the old package and 64 MiB.
TEST_F(DeltaTest, AStatedSizeIsJudgedBeforeAnythingIsReserved)
{
    const std::string oldBytes = Words(65536, 31);
    const long long limit = 2 * 65536 + (64LL << 20);
    EXPECT_EQ(FS_PatchResultLimit(65536), limit);
    const struct {
        const char *what;
        unsigned long long stated;
        long long expected;
        std::string words;
    } cases[] = {
        {"2 GiB from a package of 64 KiB", 2ULL << 30, -1,
         "states a result of 2147483648 bytes, more than the " + std::to_string(limit) +
             " a package of 65536 bytes allows"},
        {"one byte past the bound", (unsigned long long)limit + 1, -1,
         "states a result of " + std::to_string(limit + 1) + " bytes, more than the " +
             std::to_string(limit)},
        {"another size than the one expected", 5000, 4000,
         "states a result of 5000 bytes, not the 4000 expected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Fixture_WriteFile(outPath, ""));
        EXPECT_EQ(Apply(oldBytes, StatingFrame(c.stated), Fixture_Md5Hex(""), "", c.expected), 1);
        EXPECT_NE(reason.find("the patch " + patchPath + " " + c.words), std::string::npos)
            << reason;
        struct stat info;
        ASSERT_EQ(stat(outPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 0);
        EXPECT_EQ(info.st_blocks, 0) << "disk space was reserved";
        EXPECT_EQ(Fixture_ReadFile(oldPath), oldBytes);
    }
}

// A result is made only when the disk keeps 64 MiB free once it is reserved; below that the
// patch is refused before a block is taken. The result is written through a mapping, so the
// blocks it takes are reserved first in any case: a store into a page the disk has no room for
// would end the process.
TEST_F(DeltaTest, AResultThatWouldFillTheDiskIsRefusedBeforeItIsMade)
{
    mountPoint = folder + "/small";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const struct {
        const char *what;
        const char *disk;
        size_t added;
        const char *reason; // NULL = applied
    } cases[] = {
        {"a full disk", "size=64k", 100000, "not enough disk space"},
        {"62 MiB left of 72 MiB", "size=72m", 10 << 20, "not enough disk space"},
        {"68 MiB left of 72 MiB", "size=72m", 4 << 20, NULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (geteuid() != 0 || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, c.disk) != 0) {
            mountPoint.clear();
            GTEST_SKIP() << "needs root and a mountable tmpfs";
        }
        std::string oldBytes = Words(100000, 21), newBytes = oldBytes + Words(c.added, 22);
        std::string out = mountPoint + "/pak4.pak.1-0.qvtmp";
        EXPECT_EQ(Apply(oldBytes, MakePatch(oldBytes, newBytes), Fixture_Md5Hex(newBytes), out),
                  c.reason == NULL ? 0 : 1);
        EXPECT_EQ(reason, c.reason == NULL ? "" : c.reason);
        if (c.reason == NULL) EXPECT_TRUE(Fixture_ReadFile(out) == newBytes);
        else EXPECT_FALSE(Fixture_Exists(out)) << "the result was made";
        EXPECT_EQ(Fixture_ReadFile(oldPath), oldBytes);
        ASSERT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0);
    }
    mountPoint.clear();
}

} // namespace
