// Completion of a finished download with the platform stubbed: an archive becomes the
// package named by its file-name part and is removed; an unsigned installer never runs.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/console.h"
#include "tests/fixtures/zip_fixture.h"
#include "tests/stubbed/platform_stub.h"
#include "transfer/complete.h"
#include "transfer/http.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs in a fresh game folder with a "data" folder, as the updater does.
class CompleteTest : public testing::Test {
protected:
    void SetUp() override
    {
        StubPlatform_Reset();
        upd_options = RunOptions();
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        dir = Fixture_MakeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("data", 0755), 0);
    }

    void TearDown() override
    {
        upd_options = RunOptions();
        EXPECT_EQ(chdir(previous), 0);
        Fixture_RemoveTree(dir);
    }

    // The record the transfer hands over for a download of kind that lies at path, named
    // in messages by its file-name part.
    static FinishedDownload Finished(const char *path, DownloadKind kind)
    {
        FinishedDownload done = FinishedDownload();
        done.kind = kind;
        done.path = done.file = path;
        const char *slash = strrchr(path, '/');
        done.shownName = slash != NULL ? slash + 1 : path;
        return done;
    }

    int Complete(const FinishedDownload &done)
    {
        CaptureStdout();
        int result = CURL_HTTP_CompleteDownload(&done);
        output = GetCapturedStdout();
        return result;
    }

    int Complete(const char *path, DownloadKind kind) { return Complete(Finished(path, kind)); }

    char previous[4096];
    std::string dir, output;
};

TEST_F(CompleteTest, ArchiveBecomesItsPackageAndIsRemoved)
{
    std::string fresh = Fixture_Text(20000);
    ASSERT_TRUE(Fixture_WriteOneEntryZip("data/pak6.zip", "PAK6.PAK", fresh, Z_DEFLATED));
    ASSERT_TRUE(Fixture_WriteFile("data/pak6.pak", "old"));

    EXPECT_EQ(Complete("data/pak6.zip", DOWNLOAD_ARCHIVE), 0);
    EXPECT_EQ(output, "Decompressing data/pak6.zip...\nFinished!\n");
    EXPECT_TRUE(Fixture_ReadFile("data/pak6.pak") == fresh);
    EXPECT_FALSE(Fixture_Exists("data/pak6.zip"));
    EXPECT_TRUE(Fixture_Leftovers("data").empty());
    EXPECT_EQ(stub_platform.runCalls, 0);
}

// An archive the transfer kept under a name of this run's own is unpacked from that file and
// removed; messages, the package and the entry still come from the archive's own name.
TEST_F(CompleteTest, ArchiveKeptUnderARunsOwnNameIsUnpackedFromIt)
{
    std::string fresh = Fixture_Text(5000);
    const char *own = "data/pak6.zip.4242-1.qvtmp";
    ASSERT_TRUE(Fixture_WriteOneEntryZip(own, "pak6.pak", fresh, Z_DEFLATED));
    ASSERT_TRUE(Fixture_WriteFile("data/pak6.zip", "another run's archive"));
    FinishedDownload done = Finished("data/pak6.zip", DOWNLOAD_ARCHIVE);
    done.file = own;

    EXPECT_EQ(Complete(done), 0);
    EXPECT_EQ(output, "Decompressing data/pak6.zip...\nFinished!\n");
    EXPECT_TRUE(Fixture_ReadFile("data/pak6.pak") == fresh);
    EXPECT_FALSE(Fixture_Exists(own));
    EXPECT_EQ(Fixture_ReadFile("data/pak6.zip"), "another run's archive");
}

TEST_F(CompleteTest, PackageAndEntryComeFromTheFileNamePart)
{
    // The archive is no zip here, so the debug text shows the archive and entry looked for.
    const struct {
        const char *archive;
        const char *lookedFor;
    } cases[] = {
        {"data/pak6.zip", "data/pak6.zip/pak6.pak"},
        {"data/pak5.zip", "data/pak5.zip/pak5.pak"},
        {"pak5.zip", "pak5.zip/pak5.pak"},
        {"a.zip", "a.zip/a.pak"},
    };
    upd_options.debug = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_TRUE(Fixture_WriteFile(c.archive, "not a zip"));
        EXPECT_EQ(Complete(c.archive, DOWNLOAD_ARCHIVE), 0);
        EXPECT_NE(output.find(std::string("FS_OpenCompressedFileRead: couldn't find ") +
                              c.lookedFor + "\n"),
                  std::string::npos)
            << output;
        // The archive goes even when nothing could be unpacked from it.
        EXPECT_FALSE(Fixture_Exists(c.archive));
        EXPECT_EQ(output.find("Error deleting"), std::string::npos) << output;
    }
}

TEST_F(CompleteTest, ArchiveThatCannotBeDeletedIsReported)
{
    ASSERT_TRUE(Fixture_WriteOneEntryZip("data/pak5.zip", "pak5.pak", "new", 0));
    stub_platform.deleteFailures = 1;
    EXPECT_EQ(Complete("data/pak5.zip", DOWNLOAD_ARCHIVE), 0);
    EXPECT_EQ(Fixture_ReadFile("data/pak5.pak"), "new");
    EXPECT_NE(output.find("Finished!\nError deleting temporary file: data/pak5.zip\nError: "),
              std::string::npos)
        << output;
    EXPECT_EQ(stub_platform.lastDeleted, std::string("data/pak5.zip"));
}

// An installer is never unpacked, whatever ".zip" its name or folder holds; without a
// signature it never runs, and the clean-up (CompleteDownload returns 1) removes its folder.
TEST_F(CompleteTest, UnsignedInstallerIsNotRunAndLeftToTheCleanUp)
{
    for (const char *path : {"qv_upd.priv/setup.exe", "qv_upd.zip/.zip.exe"}) {
        SCOPED_TRACE(path);
        StubPlatform_Reset();
        std::string folder(path, strrchr(path, '/'));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_TRUE(Fixture_WriteFile(path, "#!/bin/sh\n"));
        upd_options.autoMode = 1;
        FinishedDownload done = Finished(path, DOWNLOAD_INSTALLER);
        EXPECT_EQ(Complete(done), 1);
        EXPECT_EQ(stub_platform.runCalls, 0);
        std::string name = strrchr(path, '/') + 1;
        EXPECT_EQ(output, "Error: installer " + name +
                              " failed signature verification (no signature)\n");

        EXPECT_EQ(CURL_HTTP_AwaitInstallerCleanup(&done), 1);
        EXPECT_EQ(stub_platform.lastFolderRemoved, folder);
        EXPECT_FALSE(Fixture_Exists(folder));
    }
}

TEST_F(CompleteTest, PlainFileNeedsNothingMore)
{
    ASSERT_TRUE(Fixture_WriteFile("data/pak4.pak", "pak4"));
    for (DownloadKind kind : {DOWNLOAD_FILE, DOWNLOAD_PACKAGE, DOWNLOAD_PATCH}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(Complete("data/pak4.pak", kind), 0);
        EXPECT_EQ(output, "");
        EXPECT_EQ(Fixture_ReadFile("data/pak4.pak"), "pak4");
        EXPECT_EQ(stub_platform.deleteCalls, 0);
        EXPECT_EQ(stub_platform.runCalls, 0);
    }
}
