// Refusals of the transfer starts, which no server can provoke: a blank target or address
// stops the run, a memory transfer without a buffer or address starts nothing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/console.h"
#include "tests/fixtures/child_process.h"
#include "transfer/http.h"

namespace {

// Calls the transfer starts with arguments they must refuse, or without their library, each time
// in a child process, and compares the child's exit code and whole output with fixed text. A blank
// file target or address ends the process with code 1 after the key prompt, which inside the test
// runner would end the runner too. A refused memory transfer lets the child go on to
// CURL_HTTP_WaitForTransfer, whose printed result shows how the wait answers when nothing was
// started.
const std::string kStop = "Press any key to exit...";

TEST(HttpStart, BlankTargetOrAddressStopsTheRun)
{
    // Target and address are blanked one at a time, as null and as an empty string, then both. The
    // last row fixes the order of the tests, since just the first error may be printed.
    const struct {
        const char *what;
        const char *address;
        const char *target;
        const char *printed;
    } cases[] = {
        {"no target", "http://127.0.0.1:1/QV13/pak4.pak", NULL,
         "Error: CURL_HTTP_StartDownload: Filename is blank!\n"},
        {"empty target", "http://127.0.0.1:1/QV13/pak4.pak", "",
         "Error: CURL_HTTP_StartDownload: Filename is blank!\n"},
        {"empty address", "", "data/pak4.pak", "Error: CURL_HTTP_StartDownload: URL is blank!\n"},
        {"no address", NULL, "data/pak4.pak", "Error: CURL_HTTP_StartDownload: URL is blank!\n"},
        {"both blank: the target is tested first", NULL, NULL,
         "Error: CURL_HTTP_StartDownload: Filename is blank!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult run = RunInChild(
            [&] {
                CURL_HTTP_Init();
                CURL_HTTP_StartDownload(c.address, c.target, NULL);
            },
            CHILD_STDIN_CLOSED);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, c.printed + kStop);
    }
}

TEST(HttpStart, MemoryTransferWithoutBufferOrAddressStartsNothing)
{
    const struct {
        const char *what;
        const char *address;
        bool buffer;
        const char *printed;
    } cases[] = {
        {"no buffer", "http://127.0.0.1:1/QV13/pak4.md5", false,
         "Error: CURL_HTTP_StartMD5Checksum_Download: stream is NULL!\n"},
        {"no address", NULL, true, "Error: CURL_HTTP_StartMD5Checksum_Download: URL is NULL!\n"},
        {"empty address", "", true, "Error: CURL_HTTP_StartMD5Checksum_Download: URL is NULL!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult run = RunInChild(
            [&] {
                // The buffer lives in the same scope as the wait and the shutdown, so it outlasts
                // whatever a start could have begun with it.
                char text[64] = {0};
                CURL_HTTP_Init();
                CURL_HTTP_StartMD5Checksum_Download(c.address, c.buffer ? text : NULL,
                                                    sizeof text);
                UPD_Print("wait=%d", CURL_HTTP_WaitForTransfer());
                CURL_HTTP_Shutdown();
            },
            CHILD_STDIN_CLOSED);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, std::string(c.printed) + "wait=666");
    }
}

// When the transfer library could not start, a transfer fails at once with a reason, leaves
// no temporary file, and the wait returns 666 instead of polling a transfer that is not there.
TEST(HttpStart, TransfersFailWhenTheLibraryIsNotThere)
{
    // A writable array, not a pointer to a literal, because mkdtemp puts the folder's real name
    // over the X's in place.
    char folder[] = "/tmp/qv_http_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string target = std::string(folder) + "/pak4.pak";
    ChildResult run = RunInChild(
        [&] {
            CURL_HTTP_Init();
            CURL_HTTP_ForgetLibrary(); // as when curl_multi_init failed
            char text[64] = {0};
            CURL_HTTP_StartMD5Checksum_Download("http://127.0.0.1:1/QV13/pak4.md5", text,
                                                sizeof text);
            // The newline parts this result from the second start's error, so the expected output
            // shows each failure followed by its own 666.
            UPD_Print("wait=%d\n", CURL_HTTP_WaitForTransfer());
            CURL_HTTP_StartDownload("http://127.0.0.1:1/QV13/pak4.pak", target.c_str(), NULL);
            UPD_Print("wait=%d", CURL_HTTP_WaitForTransfer());
        },
        CHILD_STDIN_CLOSED);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "Error: HTTP Download Failed: Failed initialization.\nwait=666\n"
                          "Error: HTTP Download Failed: Failed initialization.\nwait=666");
    // Must come before remove_all. The target lies in this folder, so an empty folder also shows
    // that pak4.pak itself was not created.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a temporary file was left";
    std::filesystem::remove_all(folder);
}

}  // namespace
