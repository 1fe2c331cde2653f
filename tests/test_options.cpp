// The command line: prefix and case rules of every option, -nopak5's cut of the catalogue
// walk, and the help request that prints and stops.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "tests/fixtures/child_process.h"
#include "platform/platform.h"
#include "run/options.h"

namespace {

// The options and the catalogue are process-wide; every test leaves them as it found them.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedOptions = upd_options;
        upd_options = RunOptions{};
        savedName = UpdateCatalogue[3].name;
    }
    void TearDown() override
    {
        upd_options = savedOptions;
        UpdateCatalogue[3].name = savedName;
    }
    RunOptions savedOptions;
    const char *savedName;
};

void Parse(std::vector<std::string> arguments)
{
    std::vector<char *> argv = {(char *)"qv_upd"};
    for (auto &argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    UPD_ParseCommandLine((int)argv.size() - 1, argv.data());
}

int NamedRecords(void)
{
    int count = 0;
    while (UpdateCatalogue[count].name != NULL) count++;
    return count;
}

TEST_F(OptionsTest, PrefixAndCaseRules)
{
    const struct {
        std::vector<std::string> arguments;
        RunOptions expected; // debug, showFile, autoMode, silent, force, verify, limit
        int records;         // named records left for the walk
    } cases[] = {
        {{}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-debug"}, {1, 0, 0, 0, 0, 0, 0}, 5},
        {{"-DEBUGGING"}, {1, 0, 0, 0, 0, 0, 0}, 5},
        {{"-showfile"}, {0, 1, 0, 0, 0, 0, 0}, 5},
        {{"-ShowFiles"}, {0, 1, 0, 0, 0, 0, 0}, 5},
        {{"-auto"}, {0, 0, 1, 0, 0, 0, 0}, 5},
        {{"-autorun"}, {0, 0, 1, 0, 0, 0, 0}, 5},
        {{"-silent"}, {0, 0, 1, 1, 0, 0, 0}, 5},
        {{"-SILENT"}, {0, 0, 1, 1, 0, 0, 0}, 5},
        {{"-force"}, {0, 0, 0, 0, 1, 0, 0}, 5},
        {{"-nopak5"}, {0, 0, 0, 0, 0, 0, 0}, 3},
        {{"-NoPak5"}, {0, 0, 0, 0, 0, 0, 0}, 3},
        {{"-verify"}, {0, 0, 0, 0, 0, 1, 0}, 5},
        {{"-VERIFYALL"}, {0, 0, 0, 0, 0, 1, 0}, 5},
        // -limit takes the next argument as KB/s of 1024 bytes, when it is a plain rate;
        // anything else is no rate and is read as an argument of its own.
        {{"-limit", "1000"}, {0, 0, 0, 0, 0, 0, 1024000}, 5},
        {{"-LIMIT", "2", "-force"}, {0, 0, 0, 0, 1, 0, 2048}, 5},
        {{"-limit", "1"}, {0, 0, 0, 0, 0, 0, 0}, 5}, // a transfer under 1 KiB/s is stalled
        {{"-limit", "1000000"}, {0, 0, 0, 0, 0, 0, 1024000000}, 5},
        {{"-limit", "1000001"}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-limit", "0"}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-limit", "-5"}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-limit", "12k"}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-limit", ""}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-limit", "-force"}, {0, 0, 0, 0, 1, 0, 0}, 5},
        {{"-limit"}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-limit", "99999999999999999999"}, {0, 0, 0, 0, 0, 0, 0}, 5},
        {{"-debug", "-showfile", "-auto", "-force"}, {1, 1, 1, 0, 1, 0, 0}, 5},
        // Too short, another prefix, or no option at all: ignored without a message.
        {{"/?", "--help", "--debug", "-deb", "debug", "-", "", "-silen", "-nopak"},
         {0, 0, 0, 0, 0, 0, 0}, 5},
    };
    for (const auto &c : cases) {
        upd_options = RunOptions{};
        UpdateCatalogue[3].name = savedName;
        testing::internal::CaptureStdout();
        Parse(c.arguments);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string label = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(upd_options.debug, c.expected.debug) << label;
        EXPECT_EQ(upd_options.showFile, c.expected.showFile) << label;
        EXPECT_EQ(upd_options.autoMode, c.expected.autoMode) << label;
        EXPECT_EQ(upd_options.silent, c.expected.silent) << label;
        EXPECT_EQ(upd_options.force, c.expected.force) << label;
        EXPECT_EQ(upd_options.verify, c.expected.verify) << label;
        EXPECT_EQ(upd_options.limit, c.expected.limit) << label;
        EXPECT_EQ(NamedRecords(), c.records) << label;
    }
}

// -nopak5 clears the fourth record (the map updates), so the walk ends before it and
// before the fifth; the first three stay.
TEST_F(OptionsTest, NoPak5EndsTheWalkAfterThreeRecords)
{
    Parse({"-nopak5"});
    ASSERT_EQ(NamedRecords(), 3);
    EXPECT_STREQ(UpdateCatalogue[0].name, "qv_upd.exe");
    EXPECT_STREQ(UpdateCatalogue[1].name, "quorvalin.exe");
    EXPECT_STREQ(UpdateCatalogue[2].name, "pak4.pak");
    EXPECT_STREQ(UpdateCatalogue[4].name, "pak5.pak");
}

const char kHelpFormat[] =
    "Automatic updater for Quorvalin v1.3 on the %s platform.\n"
    "Available paramters:\n"
    " \t\t\t\t\n"
    "-debug to show verbose debugging output. \t\t\t\t\n"
    "-showfile to show verbose output about MD5 comparisions. \t\t\t\t\n"
    "-auto to skip prompts and update with no user intervention. \t\t\t\t\n"
    "-silent for silent updates.  Implies -auto. \t\t\t\t\n"
    "-nopak5 to skip checking pak5.pak (32-bit textures). \t\t\t\t\n"
    "-verify to check every file byte by byte, as on the first run. \t\t\t\t\n"
    "-limit RATE to download at most RATE KB/s. \t\t\t\t\n"
    "-force to force updates.  Useful for corrupt downloads.\n";

// Written at exit, after the help stop: the flags as they stood when the process ended.
void ReportFlags(void)
{
    char text[64];
    int length = snprintf(text, sizeof text, "{d%d s%d a%d q%d f%d}", upd_options.debug,
                          upd_options.showFile, upd_options.autoMode, upd_options.silent,
                          upd_options.force);
    if (write(STDOUT_FILENO, text, length) != length) _exit(99);
}

TEST(OptionsHelp, PrintsTheHelpTextAndStops)
{
    char help[1024];
    snprintf(help, sizeof help, kHelpFormat, UPD_PlatformName());
    const std::string shown = std::string(help) + "Press any key to exit...";
    const struct {
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {{"-help"}, shown + "{d0 s0 a0 q0 f0}"},
        {{"-?"}, shown + "{d0 s0 a0 q0 f0}"},
        {{"-HELPME"}, shown + "{d0 s0 a0 q0 f0}"},
        {{"-?x"}, shown + "{d0 s0 a0 q0 f0}"},
        // Options before the request have taken effect; arguments after it are not read.
        {{"-force", "-help", "-debug"}, shown + "{d0 s0 a0 q0 f1}"},
        {{"-auto", "-?", "-showfile"}, shown + "{d0 s0 a1 q0 f0}"},
        {{"-silent", "-help"}, "{d0 s0 a1 q1 f0}"},
    };
    for (const auto &c : cases) {
        ChildResult run = RunInChild(
            [&] {
                atexit(ReportFlags);
                Parse(c.arguments);
                printf("returned");
            },
            CHILD_STDIN_EMPTY);
        std::string label = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << label;
        EXPECT_EQ(run.output, c.output) << label;
    }
}

} // namespace
