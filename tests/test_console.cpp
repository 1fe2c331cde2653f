// The two print levels, bounded formatting and the fatal stop with its key press.
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>

#include <string>

#include "base/console.h"
#include "tests/fixtures/child_process.h"

namespace {

// The options are one global shared by all tests in the process. Each test starts from the
// defaults and the earlier values come back afterwards, so a silent or debug flag set in one
// cannot mute or add output in the next.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { saved = upd_options; upd_options = RunOptions{}; }
    void TearDown() override { upd_options = saved; }
    RunOptions saved;
};

enum Level { PLAIN, DEBUG };

// Exactly one string is passed on, so the format must hold a single %s and no other conversion.
std::string Printed(Level level, const char *format, const char *text)
{
    testing::internal::CaptureStdout();
    if (level == PLAIN)
        UPD_Print(format, text);
    else
        UPD_DebugPrint(format, text);
    return testing::internal::GetCapturedStdout();
}

// Silent wins over debug: with both set, neither level prints. Debug text needs debug on and
// silent off, while plain text depends on silent alone.
TEST_F(ConsoleTest, PrintLevels)
{
    const struct {
        Level level;
        int debug, silent;
        bool shown;
    } cases[] = {
        {PLAIN, 0, 0, true},  {PLAIN, 1, 0, true},  {PLAIN, 0, 1, false},
        {PLAIN, 1, 1, false}, {DEBUG, 0, 0, false}, {DEBUG, 1, 0, true},
        {DEBUG, 1, 1, false}, {DEBUG, 0, 1, false},
    };
    for (const auto &c : cases) {
        upd_options.debug = c.debug;
        upd_options.silent = c.silent;
        EXPECT_EQ(Printed(c.level, "[I] %s\n", "text"), c.shown ? "[I] text\n" : "")
            << "level " << c.level << " debug " << c.debug << " silent " << c.silent;
    }
}

// One print holds 16383 characters; the rest is cut, at both levels.
TEST_F(ConsoleTest, LongTextIsCutAfter16383Characters)
{
    upd_options.debug = 1;
    // The capacity counts the terminator, so this string fills the buffer exactly; the "b" added
    // in the next one is the first character to be lost.
    const std::string fits(UPD_PRINT_CAPACITY - 1, 'a');
    const std::string over = fits + "b";
    for (Level level : {PLAIN, DEBUG}) {
        EXPECT_EQ(Printed(level, "%s", fits.c_str()), fits) << "level " << level;
        EXPECT_EQ(Printed(level, "%s", over.c_str()), fits) << "level " << level;
    }
}

// Percent signs that come out of the formatting are printed, not interpreted again.
TEST_F(ConsoleTest, PercentSignsInFormattedTextPrintedUnchanged)
{
    upd_options.debug = 1;
    // Printing the formatted text as a format again would turn "%%" into one percent sign and make
    // "%d" read an argument that was never passed.
    const char *text = "http://host/QV13/my%20file.pak?q=100%%20%d";
    for (Level level : {PLAIN, DEBUG})
        EXPECT_EQ(Printed(level, "%s", text), text) << "level " << level;
}

TEST(FormatString, CutsAtTheBuffersLastByte)
{
    const struct {
        int capacity;
        const char *expected;
    } cases[] = {
        {1, ""},      // only the terminator fits
        {3, "ab"},    // one character too many
        {4, "abc"},   // exact fit
        {8, "abc"},   // room to spare
    };
    for (const auto &c : cases) {
        char buffer[16];
        // The filler shows which bytes were written: the largest capacity tried is 8 of 16 bytes,
        // so a write past the stated capacity lands on an X.
        memset(buffer, 'X', sizeof buffer);
        UPD_FormatString(buffer, c.capacity, "%s", "abc");
        EXPECT_STREQ(buffer, c.expected) << "capacity " << c.capacity;
        // The last byte is zero even when the text ends sooner: with capacity 8, "abc" and its
        // terminator take bytes 0 to 3, and byte 7 must be zero as well.
        EXPECT_EQ(buffer[c.capacity - 1], '\0') << "capacity " << c.capacity;
        for (int i = c.capacity; i < (int)sizeof buffer; i++)
            ASSERT_EQ(buffer[i], 'X') << "byte " << i << " written, capacity " << c.capacity;
    }
}

TEST(ExitWithKeypress, EndsAtOnceWithoutAKeyToRead)
{
    for (ChildInput input : {CHILD_STDIN_EMPTY, CHILD_STDIN_CLOSED}) {
        // UPD_ExitWithKeypress ends its process, so it needs a child; end of input and a closed
        // stdin must both count as a reason to stop waiting.
        ChildResult run = RunInChild([] { UPD_ExitWithKeypress(); }, input);
        EXPECT_EQ(run.signal, 0) << "still waiting, stdin mode " << input;
        EXPECT_EQ(run.exitCode, 1) << "stdin mode " << input;
        EXPECT_EQ(run.output, "Press any key to exit...") << "stdin mode " << input;
    }
}

// Silent drops the prompt only; the key is still supplied here and the exit status stays 1.
TEST(ExitWithKeypress, SilentWaitsWithoutPrinting)
{
    ChildResult run = RunInChild(
        [] {
            upd_options.silent = 1;
            UPD_ExitWithKeypress();
        },
        CHILD_STDIN_TEXT, "k");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "");
}

// The key request has no line end; it must reach a pipe (fully buffered by default) before
// the process waits for the key, and the process must go on waiting until a key arrives.
TEST(ExitWithKeypress, PromptVisibleBeforeTheKeyAndWaitsForIt)
{
    // The child's stdout goes into out and its stdin comes from in, so the parent can hold back
    // the key while it looks at the prompt.
    int out[2], in[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(in), 0);
    // Text still buffered at the fork would be copied into the child and could come out of its
    // pipe ahead of the prompt.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ends the child by a signal if no key ever arrives, for instance when a failed assertion
        // makes the parent leave early.
        alarm(CHILD_ALARM_SECONDS);
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        close(out[0]);
        close(in[1]);
        // Set explicitly, as the stream inherited from the parent may already have another
        // buffering mode; without full buffering a missing flush would go unnoticed.
        setvbuf(stdout, NULL, _IOFBF, BUFSIZ);
        UPD_ExitWithKeypress();
    }
    // With the parent's copy of the write end closed, the child's exit brings end of file on out,
    // which the last read relies on.
    close(out[1]);
    close(in[0]);

    struct pollfd ready = {out[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1) << "nothing printed while waiting for the key";
    char text[64] = {0};
    ssize_t got = read(out[0], text, sizeof text - 1);
    EXPECT_EQ(std::string(text, got > 0 ? got : 0), "Press any key to exit...");
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended; its process id here would
    // mean it did not wait.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "ended before a key was pressed";

    ASSERT_EQ(write(in[1], "k", 1), 1);
    close(in[1]);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    // The prompt was already taken out of the pipe, so 0, the end of file, proves that nothing
    // followed it.
    EXPECT_EQ(read(out[0], text, sizeof text), 0) << "printed more after the key";
    close(out[0]);
}

} // namespace
