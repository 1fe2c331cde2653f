// The archive layer: the eight-slot handle table, its debug texts, and extraction that
// replaces a package only with a complete, intact entry and otherwise leaves it untouched.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "archive/zipfile.h"
#include "base/console.h"
#include "tests/fixtures/zip_fixture.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Planted at the target before an extraction, so a later read tells an untouched package from a
// replaced or truncated one. Entries under test carry other bytes, so a match can't come from the
// new content.
static const char kOld[] = "old package, must survive every failed extraction";

// Gives each test its own temporary folder. Extract leaves the captured text in output, and
// ExpectUntouched and ExpectErrorNaming read it from there, so call them after the Extract they
// judge and before the next one.
class ZipTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The options are global to the process. Resetting them here and again in TearDown keeps a
        // test that sets debug from changing the texts the next one compares.
        upd_options = RunOptions();
        dir = Fixture_MakeTempDir();
        // A fatal failure in SetUp keeps the test body from running, so no test works on paths
        // built from an empty folder name.
        ASSERT_FALSE(dir.empty());
        archive = dir + "/pak6.zip";
        package = dir + "/pak6.pak";
    }

    void TearDown() override
    {
        // Tests may end with entries still open, and the slot table outlives the fixture. Emptying
        // it lets the next test rely on slot 1 being handed out first.
        for (int handle = 1; handle <= FS_MAX_OPEN; handle++) FS_CloseCompressedFile(handle);
        upd_options = RunOptions();
        // Set only when a mount succeeded. The mount has to go before the tree is removed, because
        // a folder that is a mount point can't be deleted; MNT_DETACH takes it out of the tree
        // even if something in it is still in use.
        if (!mountPoint.empty()) {
            chmod(mountPoint.c_str(), 0755);
            umount2(mountPoint.c_str(), MNT_DETACH);
        }
        Fixture_RemoveTree(dir);
    }

    // A tmpfs of the given size at dir/NAME; false when this process may not mount.
    bool MountScratch(const std::string &name, const char *options)
    {
        std::string point = dir + "/" + name;
        if (mkdir(point.c_str(), 0755) != 0) return false;
        if (geteuid() != 0 || mount("tmpfs", point.c_str(), "tmpfs", 0, options) != 0)
            return false;
        // Recorded last, so that TearDown doesn't unmount a folder where mounting failed. There is
        // one member for it, so a test can have one scratch mount; a second call would lose track
        // of the first.
        mountPoint = point;
        return true;
    }

    // Extracts entry of archive into target with the output captured.
    int64_t Extract(const std::string &target, const char *entry = "pak6.pak")
    {
        // googletest allows one stdout capture at a time, so a caller must have ended its own
        // capture before it calls Extract.
        CaptureStdout();
        int64_t result = FS_ExtractCompressedFile(target.c_str(), archive.c_str(), entry);
        output = GetCapturedStdout();
        return result;
    }

    // Extraction into target failed and left it, and its folder, exactly as they were.
    void ExpectUntouched(int64_t result, const std::string &target, const std::string &folder)
    {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(Fixture_ReadFile(target), kOld);
        EXPECT_TRUE(Fixture_Leftovers(folder).empty());
        EXPECT_EQ(output.find("Finished!"), std::string::npos) << output;
    }

    // The search for the target starts at "Error: ", so a path printed earlier, in a debug text
    // for example, doesn't count. The ASSERT leaves this helper, not the calling test.
    void ExpectErrorNaming(const std::string &target)
    {
        size_t error = output.find("Error: ");
        ASSERT_NE(error, std::string::npos) << output;
        EXPECT_NE(output.find(target, error), std::string::npos) << output;
    }

    std::string dir, archive, package, mountPoint, output;
};

// ---- The slot table ---------------------------------------------------------------------

TEST_F(ZipTest, NinthSimultaneousOpeningFindsNoFreeSlot)
{
    ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", "abc", 0));
    for (int expected = 1; expected <= FS_MAX_OPEN; expected++) {
        // A value that is neither a slot nor the 0 of a failure, so the check below proves that
        // the call wrote the handle.
        int handle = -5;
        EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &handle, 0), 3);
        EXPECT_EQ(handle, expected);
    }
    int handle = -5;
    CaptureStdout();
    EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &handle, 0), -1);
    EXPECT_EQ(GetCapturedStdout(), "FS_HandleForZip: none free");
    EXPECT_EQ(handle, 0);

    // A closed slot is the next one handed out.
    EXPECT_EQ(FS_CloseCompressedFile(3), 0);
    EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &handle, 0), 3);
    EXPECT_EQ(handle, 3);
}

TEST_F(ZipTest, HandlesOutsideOneToEightAreRefusedAndHarmless)
{
    ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", "abcdef", 0));
    int open = 0;
    ASSERT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &open, 0), 6);
    char buffer[4];
    // Reads half of the six bytes. The position after "abc" is what a refused handle must not
    // disturb, and reading "def" at the end shows it.
    ASSERT_EQ(FS_ReadCompressed(buffer, 3, open), 3);

    // 0 and 9 are the direct neighbours of the valid range 1 to 8.
    for (int handle : {0, 9, -1}) {
        SCOPED_TRACE(handle);
        CaptureStdout();
        EXPECT_EQ(FS_GetZipByHandlep(handle), nullptr);
        EXPECT_EQ(FS_ReadCompressed(buffer, sizeof buffer, handle), 0);
        FS_CloseCompressedFile(handle);
        std::string refusal = "FS_GetZipByHandlep: out of range";
        // One refusal from each of the three calls. The text has no line feed, so the three run
        // together.
        EXPECT_EQ(GetCapturedStdout(), refusal + refusal + refusal);
    }
    // The open entry went on where it was.
    EXPECT_EQ(FS_ReadCompressed(buffer, 3, open), 3);
    EXPECT_EQ(std::string(buffer, 3), "def");
}

TEST_F(ZipTest, OnlyReadModeIsAccepted)
{
    ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", "abc", 0));
    // The refusal itself must not depend on debug; only its text does.
    for (int debug : {1, 0}) {
        upd_options.debug = debug;
        int handle = -5;
        CaptureStdout();
        EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &handle, 1), -1);
        EXPECT_EQ(GetCapturedStdout(), debug ? "FS_FOpenCompressedFile: bad mode (1)" : "");
        EXPECT_EQ(handle, 0);
    }
    // The refused openings gave their slot back.
    int handle = 0;
    EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &handle, 0), 3);
    // Had the two refused openings kept their slots, this one would get 3.
    EXPECT_EQ(handle, 1);
}

TEST_F(ZipTest, ReadsInPiecesWithTheDebugTextsOfOpeningAndEnd)
{
    // Exactly two pieces of 8192, so both reads are full and the end shows only in a third.
    std::string data = Fixture_Text(16384);
    ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", data, Z_DEFLATED));
    upd_options.debug = 1;
    int handle = 0;
    CaptureStdout();
    EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &handle, 0), 16384);
    EXPECT_EQ(GetCapturedStdout(),
              "FS_OpenCompressedFileRead: pak6.pak (found in " + archive + ")\n");

    std::string buffer(8192, '\0');
    // One capture spans both full reads, to prove that they print nothing even with debug on.
    CaptureStdout();
    EXPECT_EQ(FS_ReadCompressed(&buffer[0], 8192, handle), 8192);
    EXPECT_EQ(buffer, data.substr(0, 8192));
    EXPECT_EQ(FS_ReadCompressed(&buffer[0], 8192, handle), 8192);
    EXPECT_EQ(buffer, data.substr(8192));
    EXPECT_EQ(GetCapturedStdout(), "");
    CaptureStdout();
    EXPECT_EQ(FS_ReadCompressed(&buffer[0], 8192, handle), 0);
    EXPECT_EQ(GetCapturedStdout(), "FS_ReadCompressed: 0 bytes read from " + archive +
                                       "/pak6.pak\n");

    int missing = -5;
    CaptureStdout();
    EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak4.pak", &missing, 0), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "FS_OpenCompressedFileRead: couldn't find " + archive + "/pak4.pak\n");
    EXPECT_EQ(missing, 0);
}

TEST_F(ZipTest, LookupIgnoresLetterCaseButNotFolders)
{
    const struct {
        const char *stored;
        const char *wanted;
        bool found;
    } cases[] = {
        {"PAK6.PAK", "pak6.pak", true},
        {"pak6.pak", "Pak6.PAK", true},
        {"data/pak6.pak", "pak6.pak", false},
        {"pak6.pak", "pak6.pa", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.wanted);
        ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, c.stored, "abc", 0));
        int handle = 0;
        EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), c.wanted, &handle, 0),
                  c.found ? 3 : -1);
        EXPECT_EQ(handle, c.found ? 1 : 0);
        // Frees the slot so that the next pass can expect handle 1 again. It also runs after a
        // failed lookup, when nothing is open.
        FS_CloseCompressedFile(1);
    }
}

// ---- Extraction that works --------------------------------------------------------------

TEST_F(ZipTest, ExtractionReplacesPackageWithTheQuotedTexts)
{
    // Sizes around the 8192-byte piece: the end-of-entry text comes once after an exact
    // multiple, twice after a short last piece.
    const struct {
        size_t size;
        int method;
        // Example: 10000 is 8192 + 1808, so the short piece brings one text and the read that
        // finds nothing more brings the second. 16384 is two full pieces, which leaves just the
        // final empty read.
        int endTexts;
    } cases[] = {
        {0, 0, 1},
        {16384, 0, 1},
        {16384, Z_DEFLATED, 1},
        {10000, Z_DEFLATED, 2},
    };
    upd_options.debug = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, method " << c.method);
        std::string data = Fixture_Text(c.size);
        ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", data, c.method));
        // Planted again in each pass, since the previous one replaced it.
        ASSERT_TRUE(Fixture_WriteFile(package, kOld));

        // The result is the byte count, so 0 is success for the empty entry and failure is -1.
        EXPECT_EQ(Extract(package), (int64_t)c.size);
        EXPECT_EQ(Fixture_ReadFile(package), data);
        std::string endText = "FS_ReadCompressed: 0 bytes read from " + archive + "/pak6.pak\n";
        std::string expected = "FS_OpenCompressedFileRead: pak6.pak (found in " + archive +
                               ")\nDecompressing " + archive + "...\n";
        for (int i = 0; i < c.endTexts; i++) expected += endText;
        EXPECT_EQ(output, expected + "Finished!\n");
        EXPECT_TRUE(Fixture_Leftovers(dir).empty());
    }
}

TEST_F(ZipTest, LargeEntryRoundTrips)
{
    // 3145728 + 1048576 + 4321 = 4198625 bytes, which is 512 full pieces of 8192 and a last one of
    // 4321.
    std::string data = Fixture_Noise(3 << 20, 7) + Fixture_Text((1 << 20) + 4321);
    ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "PAK6.PAK", data, Z_DEFLATED));
    ASSERT_TRUE(Fixture_WriteFile(package, kOld));
    EXPECT_EQ(Extract(package), (int64_t)data.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of data.
    EXPECT_TRUE(Fixture_ReadFile(package) == data);
    EXPECT_EQ(output, "Decompressing " + archive + "...\nFinished!\n");
    EXPECT_TRUE(Fixture_Leftovers(dir).empty());
}

// ---- Extraction that fails leaves the package as it was ----------------------------------

TEST_F(ZipTest, EntryThatCannotBeFoundLeavesPackage)
{
    // The debug text says where the lookup failed; the error line says what it means.
    const struct {
        const char *what;
        bool (*make)(const std::string &archive);
    } cases[] = {
        {"entry under a folder",
         [](const std::string &a) { return Fixture_WriteOneEntryZip(a, "data/pak6.pak", "x", 0); }},
        {"not a zip", [](const std::string &a) { return Fixture_WriteFile(a, "PK but no zip\n"); }},
        {"empty file", [](const std::string &a) { return Fixture_WriteFile(a, ""); }},
        {"no archive", [](const std::string &) { return true; }},
    };
    upd_options.debug = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The "no archive" case creates nothing, so the file of the pass before must be gone. In
        // the first pass there is none, hence the ignored result.
        unlink(archive.c_str());
        ASSERT_TRUE(c.make(archive));
        ASSERT_TRUE(Fixture_WriteFile(package, kOld));
        int64_t result = Extract(package);
        ExpectUntouched(result, package, dir);
        // The whole output is compared: the lookup fails before any "Decompressing" line is
        // printed.
        EXPECT_EQ(output, "FS_OpenCompressedFileRead: couldn't find " + archive +
                              "/pak6.pak\nError: could not unpack " + package +
                              ": no entry pak6.pak in " + archive + "; it was left as it was\n");
    }
}

TEST_F(ZipTest, DamagedEntryLeavesPackage)
{
    const struct {
        const char *what;
        int method;
        bool (*damage)(const std::string &archive);
    } cases[] = {
        {"stored, CRC", 0, [](const std::string &a) { return Fixture_DamageCrc(a); }},
        {"deflated, CRC", Z_DEFLATED, [](const std::string &a) { return Fixture_DamageCrc(a); }},
        {"stored, bytes", 0, [](const std::string &a) { return Fixture_DamageData(a, 1); }},
        {"deflated, bytes", Z_DEFLATED,
         [](const std::string &a) { return Fixture_DamageData(a, 16); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // 40000 bytes take several pieces, four of 8192 and one of 7232.
        ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", Fixture_Text(40000), c.method));
        ASSERT_TRUE(c.damage(archive));
        ASSERT_TRUE(Fixture_WriteFile(package, kOld));
        int64_t result = Extract(package);
        ExpectUntouched(result, package, dir);
        // Shows that the entry was found and unpacking announced, so the failure comes from the
        // damage and not from the lookup.
        EXPECT_NE(output.find("Decompressing " + archive + "...\n"), std::string::npos) << output;
        ExpectErrorNaming(package);
    }
}

// A resumed archive is checked in the stream the transfer holds open: the entry must unpack
// whole to its digest; nothing is written, and the stream stays open and the caller's.
TEST_F(ZipTest, AnOpenArchiveIsCheckedWithoutWritingOrTakingTheStream)
{
    const std::string data = Fixture_Text(40000);
    // The cases keep pointers into this string, so it must outlive them.
    const std::string hex = Fixture_Md5Hex(data);
    const struct {
        const char *what;
        const char *entry;
        const char *digest;
        bool (*damage)(const std::string &archive);
        int64_t result;
    } cases[] = {
        {"the entry and its digest", "pak6.pak", hex.c_str(), NULL, 40000},
        {"the entry, no digest asked for", "pak6.pak", NULL, NULL, 40000},
        {"another digest", "pak6.pak", "0123456789abcdef0123456789abcdef", NULL, -1},
        {"no such entry", "pak5.pak", hex.c_str(), NULL, -1},
        {"a damaged checksum", "pak6.pak", hex.c_str(), Fixture_DamageCrc, -1},
        {"no archive at all", "pak6.pak", hex.c_str(),
         [](const std::string &a) { return Fixture_WriteFile(a, "PK but no zip"); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", data, Z_DEFLATED));
        if (c.damage != NULL) {
            ASSERT_TRUE(c.damage(archive));
        }
        // Taken after the damage, so it is the state the check must leave behind.
        const std::string bytes = Fixture_ReadFile(archive);
        // Opened for writing too, so a stray write by the check would reach the file and show in
        // the comparison below.
        FILE *stream = fopen(archive.c_str(), "r+b");
        ASSERT_NE(stream, nullptr);
        ExpectedDigest expected;
        const ExpectedDigest *rule = NULL;
        // rule stays NULL when no digest is given, and then the entry is checked without one. It
        // points at expected, which therefore lives as long as the call.
        if (c.digest != NULL && UPD_ExpectMd5Text(c.digest, &expected)) rule = &expected;
        EXPECT_EQ(FS_CheckArchiveEntry(stream, archive.c_str(), c.entry, rule), c.result);
        // Seeking, telling the full size and closing with 0 work only on a stream that the check
        // left open.
        EXPECT_EQ(fseek(stream, 0, SEEK_END), 0);
        EXPECT_EQ(ftell(stream), (long)bytes.size());
        EXPECT_EQ(fclose(stream), 0);
        // Read after fclose, which flushes anything still buffered in the stream.
        EXPECT_TRUE(Fixture_ReadFile(archive) == bytes);
        EXPECT_FALSE(Fixture_Exists(package));
        EXPECT_TRUE(Fixture_Leftovers(dir).empty());
    }
}

TEST_F(ZipTest, TargetFolderMissing)
{
    ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", "abc", 0));
    std::string target = dir + "/absent/pak6.pak";
    EXPECT_EQ(Extract(target), -1);
    // Extraction must not create the missing folder.
    EXPECT_FALSE(Fixture_Exists(dir + "/absent"));
    ExpectErrorNaming(target);
    // The archive's slot was given back.
    int handle = 0;
    EXPECT_EQ(FS_FOpenCompressedFile(archive.c_str(), "pak6.pak", &handle, 0), 3);
    EXPECT_EQ(handle, 1);
}

TEST_F(ZipTest, TargetFolderReadOnly)
{
    ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", "new", 0));
    std::string folder = dir + "/locked";
    if (geteuid() == 0) {
        // Root writes through permission bits: make the folder a read-only file system.
        if (!MountScratch("locked", "size=64k")) GTEST_SKIP() << "cannot mount a tmpfs here";
        // The old package has to be in place before the remount makes the file system read-only.
        ASSERT_TRUE(Fixture_WriteFile(folder + "/pak6.pak", kOld));
        ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    } else {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(Fixture_WriteFile(folder + "/pak6.pak", kOld));
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    int64_t result = Extract(folder + "/pak6.pak");
    // Restored before the checks and before TearDown, which resets permissions on a mount point
    // only; a folder at 0555 would keep its package from being deleted.
    if (geteuid() != 0) chmod(folder.c_str(), 0755);
    ExpectUntouched(result, folder + "/pak6.pak", folder);
    ExpectErrorNaming(folder + "/pak6.pak");
}

TEST_F(ZipTest, FullDiskLeavesPackage)
{
    if (!MountScratch("small", "size=64k")) GTEST_SKIP() << "needs root and a mountable tmpfs";
    std::string target = mountPoint + "/pak6.pak";
    ASSERT_TRUE(Fixture_WriteFile(target, kOld));
    struct statvfs space;
    ASSERT_EQ(statvfs(mountPoint.c_str(), &space), 0);
    // Measured after the old package is planted, so its space is already taken off. f_bavail
    // counts blocks of f_frsize bytes.
    size_t free = (size_t)space.f_bavail * space.f_frsize;
    // Far too large, and just too large: then only the last bytes, written out when the
    // file is closed, find no room.
    for (size_t size : {(size_t)1 << 20, free + 1, free + 100, free + 4196}) {
        for (int method : {0, Z_DEFLATED}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, method " << method);
            // The archive lies in dir, outside the small mount, so it doesn't use up the room
            // being tested.
            ASSERT_TRUE(Fixture_WriteOneEntryZip(archive, "pak6.pak", Fixture_Noise(size, 3),
                                                 method));
            int64_t result = Extract(target);
            // The check for leftovers matters twice here: a partial file would also shrink the
            // space that the next size was computed for.
            ExpectUntouched(result, target, mountPoint);
            ExpectErrorNaming(target);
        }
    }
}
