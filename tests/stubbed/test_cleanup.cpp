// The clean-up after an installer ran: one attempt per poll to remove its private folder, a
// one-second pause after each failure, and giving up after 121 attempts, counted without
// real waiting.
#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "platform/platform.h"
#include "tests/fixtures/zip_fixture.h"
#include "tests/stubbed/platform_stub.h"
#include "transfer/complete.h"
#include "transfer/http.h"

TEST(InstallerCleanup, RetriesOncePerSecondForAtMostTwoMinutes)
{
    const struct {
        int failures; // removals that fail before one succeeds; -1 = every one fails
        int attempts;
        bool deleted;
    } cases[] = {
        {0, 1, true},
        {1, 2, true},
        {10, 11, true},
        {120, 121, true},
        {-1, 121, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        StubPlatform_Reset();
        char folder[STUB_TEXT_CAPACITY];
        ASSERT_EQ(UPD_MakePrivateFolder(folder, sizeof folder), 1);
        std::string dir = folder;
        std::string installer = dir + "/setup.exe";
        stub_platform.folderRemoveFailures = c.failures;
        stub_platform.sleepExpectMs = 1000;
        ASSERT_TRUE(Fixture_WriteFile(installer, "installer"));
        FinishedDownload done = FinishedDownload();
        done.kind = DOWNLOAD_INSTALLER;
        done.path = done.file = installer.c_str();
        done.shownName = "setup.exe";

        // The transfer calls the clean-up once per poll until it reports done.
        int polls = 0;
        while (!CURL_HTTP_AwaitInstallerCleanup(&done)) {
            polls++;
            EXPECT_EQ(stub_platform.folderRemoveCalls, polls);
            ASSERT_LT(polls, 500);
        }
        EXPECT_EQ(polls + 1, c.attempts);
        EXPECT_EQ(stub_platform.folderRemoveCalls, c.attempts);
        EXPECT_EQ(stub_platform.lastFolderRemoved, dir);
        EXPECT_EQ(stub_platform.sleepCalls, c.attempts - 1);
        EXPECT_EQ(stub_platform.sleptMs, 1000L * (c.attempts - 1));
        EXPECT_EQ(stub_platform.oddSleeps, 0);
        EXPECT_EQ(Fixture_Exists(dir), !c.deleted);
        Fixture_RemoveTree(dir);
    }
}
