// The progress meter on the stub's clock: its line's text, the percentage, amounts beyond
// 32 bits, at most one line a second, and the final line. Time passes only when a test moves
// the clock, so the second between lines costs nothing and its edge can be pinned.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "base/console.h"
#include "platform/platform.h"
#include "tests/stubbed/platform_stub.h"
#include "transfer/progress.h"

namespace {

const int64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

// Just over the meter's one second, so the next reports are due a line.
const int kSecond = 1001;

// Where the clock stands when a test starts: a process's first reading is anywhere below
// 65536 ms, so not 0.
const int kStartMs = 40503;

void PassTime(int ms) { stub_platform.nowMs += ms; }

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = upd_options;
        upd_options = RunOptions{};
        StubPlatform_Reset();
        stub_platform.nowMs = kStartMs;
        CURL_HTTP_ResetProgress();
    }
    void TearDown() override { upd_options = saved; }
    RunOptions saved;
};

// Reports the cumulative amount the way the HTTP library does, several times over, as it
// does many times a second; returns what was printed.
std::string Report(int64_t now, int64_t total, int times = 3)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < times; i++)
        EXPECT_EQ(CURL_HTTP_ProgressCallback(nullptr, (double)total, (double)now, 0, 0), 0);
    return testing::internal::GetCapturedStdout();
}

std::string FinalLine(void)
{
    testing::internal::CaptureStdout();
    CURL_HTTP_PrintFinalProgress();
    return testing::internal::GetCapturedStdout();
}

// The quotient is formed first and then multiplied by 100, and truncated.
TEST_F(ProgressTest, PercentageIsTruncated)
{
    const struct {
        double now, total;
        int expected;
    } cases[] = {
        {29, 100, 28}, {57, 100, 56}, {999, 1000, 99}, {100, 100, 100},
        {0, 100, 0},   {1, 3, 33},    {5, 0, 0},       {5.0 * kGiB, 6.0 * kGiB, 83},
    };
    for (const auto &c : cases) {
        CURL_HTTP_ResetProgress();
        testing::internal::CaptureStdout();
        CURL_HTTP_ProgressCallback(nullptr, c.total, c.now, 0, 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a line in the first second";
        EXPECT_EQ(CURL_HTTP_ProgressPercent(), c.expected) << c.now << " of " << c.total;
    }
}

// A 40 MB download: no line while the size is unknown, then one line a second showing the
// bytes since the last line per second of that interval (1.001 s here) as the rate, and the
// final line with the amount received twice.
TEST_F(ProgressTest, OneLineASecondAndTheFinalLine)
{
    EXPECT_EQ(Report(0, 0), "");
    EXPECT_EQ(Report(5 * kMiB, 0), "");
    PassTime(kSecond);
    EXPECT_EQ(Report(6 * kMiB, 0), "") << "a line without a known size";
    EXPECT_EQ(CURL_HTTP_ProgressPercent(), 0);

    const int64_t total = 40 * kMiB, now = 12 * kMiB + 256 * kKiB;
    EXPECT_EQ(Report(now - 48 * kKiB, total),
              "Rate: 12483.52KB/s, Downloaded 12.20MB of 40.00MB [30%]\r");
    PassTime(kSecond);
    EXPECT_EQ(Report(now, total), "Rate:   47.95KB/s, Downloaded 12.25MB of 40.00MB [30%]\r");
    EXPECT_EQ(Report(now, total), "") << "a second line within the same second";
    EXPECT_EQ(FinalLine(), "Rate:   47.95KB/s, Downloaded 12.25MB of 12.25MB [30%]\r\n");
}

// No line until a whole second has passed since the last one (or the reset).
TEST_F(ProgressTest, TheLineIsDueAfterAWholeSecond)
{
    const int64_t total = 10 * kMiB;
    EXPECT_EQ(Report(kMiB, total), "");
    PassTime(999);
    EXPECT_EQ(Report(2 * kMiB, total), "") << "a line before the second was over";
    PassTime(1);
    EXPECT_EQ(Report(3 * kMiB, total), "Rate: 3072.00KB/s, Downloaded 3.00MB of 10.00MB [30%]\r");
    PassTime(999);
    EXPECT_EQ(Report(4 * kMiB, total), "") << "a second line within a second";
    PassTime(1);
    EXPECT_EQ(Report(5 * kMiB, total), "Rate: 2048.00KB/s, Downloaded 5.00MB of 10.00MB [50%]\r");
}

// A line that comes late (the process was busy) shows the bytes since the last line per
// second of the real interval, not per line.
TEST_F(ProgressTest, TheRateIsPerSecondOfTheRealInterval)
{
    const int64_t total = 100 * kMiB;
    EXPECT_EQ(Report(kMiB, total), "");
    PassTime(1000);
    EXPECT_EQ(Report(2 * kMiB, total), "Rate: 2048.00KB/s, Downloaded 2.00MB of 100.00MB [2%]\r");
    PassTime(2500);
    EXPECT_EQ(Report(7 * kMiB, total), "Rate: 2048.00KB/s, Downloaded 7.00MB of 100.00MB [7%]\r");
}

// Amounts past 2 GiB and 4 GiB, and a later download that ends within its first second:
// its final line keeps the rate of the last line shown, as the reset does not clear it (2.5
// GiB in 1.001 s, held as a float).
TEST_F(ProgressTest, LargeAmountsAndTheRateKeptAcrossResets)
{
    const int64_t now = 2 * kGiB + 512 * kMiB, total = 5 * kGiB;
    EXPECT_EQ(Report(now, total, 1), "");
    PassTime(kSecond);
    EXPECT_EQ(Report(now, total),
              "Rate: 2618821.25KB/s, Downloaded 2560.00MB of 5120.00MB [50%]\r");
    EXPECT_EQ(FinalLine(), "Rate: 2618821.25KB/s, Downloaded 2560.00MB of 2560.00MB [50%]\r\n");

    CURL_HTTP_ResetProgress();
    EXPECT_EQ(Report(512 * kKiB, kMiB), "");
    EXPECT_EQ(Report(kMiB, kMiB), "");
    EXPECT_EQ(FinalLine(), "Rate: 2618821.25KB/s, Downloaded 1.00MB of 1.00MB [100%]\r\n");
}

} // namespace

int terminalColumns;
int OnTerminal(void) { return 1; }
int Piped(void) { return 0; }
int Columns(void) { return terminalColumns; }

// On a terminal the line tells the time left at the transfer's average rate, rounded up
// (seconds; minutes and seconds; hours and minutes), is cut one column short of the
// terminal's width, and blanks what a longer line before it left.
TEST_F(ProgressTest, OnATerminalTheTimeLeftAndTheWidth)
{
    upd_platformHooks.outputIsTerminal = OnTerminal;
    upd_platformHooks.terminalColumns = Columns;
    terminalColumns = 200;
    const struct {
        int64_t total;
        const char *left;
    } cases[] = {
        {30 * kMiB, "  30s left\r"},      // 29 MiB at 1 MiB each 1.001 s: 29.03 s
        {200 * kMiB, "  3m20s left\r"},   // 199.2 s
        {4000 * kMiB, "  1h06m left\r"},  // 4003 s
    };
    for (const auto &c : cases) {
        CURL_HTTP_ResetProgress();
        PassTime(kSecond);
        std::string line = Report(kMiB, c.total);
        EXPECT_EQ(line.substr(line.size() - strlen(c.left)), c.left) << line;
    }

    terminalColumns = 40;
    CURL_HTTP_ResetProgress();
    PassTime(kSecond);
    EXPECT_EQ(Report(kMiB, 200 * kMiB), "Rate: 1022.98KB/s, Downloaded 1.00MB of\r");
    terminalColumns = 30;
    PassTime(kSecond);
    EXPECT_EQ(Report(2 * kMiB, 200 * kMiB), "Rate: 1022.98KB/s, Downloaded          \r")
        << "the rest of the longer line before is blanked";

    upd_platformHooks.outputIsTerminal = Piped;
    PassTime(kSecond);
    EXPECT_EQ(Report(3 * kMiB, 200 * kMiB),
              "Rate: 1022.98KB/s, Downloaded 3.00MB of 200.00MB [1%]\r")
        << "piped: the plain line";
}
