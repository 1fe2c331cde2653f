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
    CURL_HTTP_InitCompletion();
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
        upd_transfer = TransferState();
        UPD_FormatString(upd_transfer.outputPath, sizeof upd_transfer.outputPath, "%s",
                         installer.c_str());
        upd_transfer.kind = TRANSFER_FILE;
        upd_transfer.cleaningUp = 1;

        // The poll finds no library message (no transfer is attached) and cleans up.
        int polls = 0, result;
        while ((result = CURL_HTTP_Poll()) == TRANSFER_RUNNING) {
            polls++;
            EXPECT_EQ(stub_platform.folderRemoveCalls, polls);
            EXPECT_EQ(upd_transfer.cleaningUp, 1);
            ASSERT_LT(polls, 500);
        }
        EXPECT_EQ(result, TRANSFER_DONE);
        EXPECT_EQ(polls + 1, c.attempts);
        EXPECT_EQ(stub_platform.folderRemoveCalls, c.attempts);
        EXPECT_EQ(stub_platform.lastFolderRemoved, dir);
        EXPECT_EQ(stub_platform.sleepCalls, c.attempts - 1);
        EXPECT_EQ(stub_platform.sleptMs, 1000L * (c.attempts - 1));
        EXPECT_EQ(stub_platform.oddSleeps, 0);
        EXPECT_EQ(Fixture_Exists(dir), !c.deleted);
        // Finishing the transfer cleared the installer's state for the next download.
        EXPECT_EQ(upd_transfer.cleaningUp, 0);
        EXPECT_EQ(upd_transfer.kind, TRANSFER_NONE);
        Fixture_RemoveTree(dir);
    }
}
