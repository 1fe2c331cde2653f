// What only the POSIX platform layer does: programs started without a shell on a clean slate,
// xdg-open, permissions, strerror texts, signals and terminal keys (the rest: the contract).
#include <gtest/gtest.h>

#include "tests/fixtures/scratch_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "tests/fixtures/child_process.h"
#include "platform/platform.h"

namespace {

// A script with the given permission bits.
void WriteScript(const std::string &path, const std::string &text, mode_t mode)
{
    ASSERT_TRUE(Fixture_WriteFile(path, text));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Waits up to five seconds for a file another process writes.
bool AwaitFile(const std::string &path)
{
    for (int i = 0; i < 500 && !Fixture_Exists(path); i++) usleep(10000);
    return Fixture_Exists(path);
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class PlatformTest : public ScratchFolderTest {
protected:
    std::string Printed(void (*operation)(void))
    {
        int cause = errno; // capturing may touch errno; the operation must see the caller's
        testing::internal::CaptureStdout();
        errno = cause;
        operation();
        return testing::internal::GetCapturedStdout();
    }

};

TEST(PlatformSystem, NameVersionAndSockets)
{
    struct utsname system;
    ASSERT_EQ(uname(&system), 0);
    EXPECT_STREQ(UPD_PlatformName(), system.sysname);
    EXPECT_EQ(UPD_IsVistaOrLater(), 0);

    // A peer that closes its end must not end the process once the socket layer is up.
    ChildResult run = RunInChild(
        [] {
            UPD_InitSockets();
            raise(SIGPIPE);
            UPD_ShutdownSockets();
            printf("alive");
        },
        CHILD_STDIN_EMPTY);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.output, "alive");
}

// A stand-in program that records its arguments, one a line after their count, a moment
// after it starts, so that only a caller that waits finds the record at once.
const char kRecorder[] =
    "#!/bin/sh\n"
    "sleep 0.3\n"
    "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.args\"\n";

TEST_F(PlatformTest, RunProgramPassesWordsLiterallyAndWaits)
{
    const std::string program = folder + "/setup.exe";
    WriteScript(program, kRecorder, 0755);
    const std::string injected = "a;touch " + folder + "/x $(touch " + folder + "/y) `touch " +
                                 folder + "/z` |w";
    const struct {
        std::string parameters;
        std::vector<std::string> arguments;
    } cases[] = {
        {"", {}},
        {"/S", {"/S"}},
        {injected,
         {"a;touch", folder + "/x", "$(touch", folder + "/y)", "`touch", folder + "/z`", "|w"}},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(program + ".args");
        EXPECT_EQ(UPD_RunProgram(program.c_str(), c.parameters.c_str(), 1), 0);
        ASSERT_TRUE(Fixture_Exists(program + ".args")) << "returned before the program ended";
        std::vector<std::string> expected = {std::to_string(c.arguments.size())};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(Lines(Fixture_ReadFile(program + ".args")), expected) << c.parameters;
    }
    for (const char *name : {"/x", "/y", "/z"})
        EXPECT_FALSE(Fixture_Exists(folder + name)) << "a shell ran the parameters";
}

// A downloaded installer arrives without execute permission.
TEST_F(PlatformTest, RunProgramStartsAFileWithoutExecutePermission)
{
    const std::string program = folder + "/installer.exe";
    WriteScript(program, kRecorder, 0644);
    EXPECT_EQ(UPD_RunProgram(program.c_str(), "/S", 1), 0);
    EXPECT_EQ(Lines(Fixture_ReadFile(program + ".args")), (std::vector<std::string>{"1", "/S"}));
}

// A missing installer starts nothing, not even a program of its name found on PATH, and the
// call returns at once with -1, waiting or not; no file appears at its path.
TEST_F(PlatformTest, RunProgramOfAMissingFileStartsNothing)
{
    const std::string bin = folder + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    WriteScript(bin + "/missing.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n", 0755);
    const std::string path = bin + ":" + getenv("PATH");
    const std::string program = folder + "/missing.exe";

    ChildResult run = RunInChild(
        [&] {
            setenv("PATH", path.c_str(), 1);
            if (chdir(folder.c_str()) != 0) return;
            for (const char *name : {program.c_str(), "missing.exe"})
                for (int wait : {0, 1}) printf("%d ", UPD_RunProgram(name, "/S", wait));
            // Every child this process started would still be there to be reaped.
            int status;
            bool noChild = waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
            printf("%s", noChild ? "no child" : "a child");
        },
        CHILD_STDIN_EMPTY);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.output, "-1 -1 -1 -1 no child");
    EXPECT_FALSE(Fixture_Exists(bin + "/ran")) << "the program on PATH ran";
    EXPECT_FALSE(Fixture_Exists(program));
}

// A start that fails is reported with the system's reason, detected in the child.
TEST_F(PlatformTest, RunProgramReportsAStartThatFailed)
{
    WriteScript(folder + "/garbage.exe", "no program at all\n", 0755);
    WriteScript(folder + "/orphan.exe", "#!" + folder + "/no-such-interpreter\n", 0755);
    const struct {
        std::string program;
        const char *reason;
    } cases[] = {
        {folder + "/missing.exe", "No such file or directory"},
        {folder + "/garbage.exe", "Exec format error"},
        {folder + "/orphan.exe", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        errno = 0;
        EXPECT_EQ(UPD_RunProgram(c.program.c_str(), "/S", 1), -1);
        char reason[128];
        UPD_SystemErrorText(reason, sizeof reason);
        EXPECT_STREQ(reason, c.reason);

        FILE *opened = UPD_OpenProgram(c.program.c_str());
        if (opened == NULL) continue;
        EXPECT_EQ(UPD_RunOpenedProgram(opened, c.program.c_str(), "", 1), -1);
        UPD_SystemErrorText(reason, sizeof reason);
        EXPECT_STREQ(reason, c.reason);
        fclose(opened);
    }
}

// What a started program finds: every signal at its default and none blocked, whatever the
// updater set or inherited, and no descriptor but the standard three (and, for an opened
// program, the one the shell reads the script through). The stand-in records its own state.
const char kStateRecorder[] =
    "#!/bin/sh\n"
    "out=\"$QV_STATE_DIR/state\"\n"
    "while read -r key value; do case $key in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$key\""
    " \"$value\";; esac; done < /proc/$$/status > \"$out.part\"\n"
    "python3 -c 'import os, sys\n"
    "for n in sorted(int(d) for d in os.listdir(\"/proc/self/fd\")):\n"
    "    try:\n"
    "        if n > 2 and os.get_inheritable(n):\n"
    "            print(\"open\", \"script\" if str(n) == sys.argv[1] else n)\n"
    "    except OSError: pass' \"${0#/dev/fd/}\" >> \"$out.part\"\n"
    "mv \"$out.part\" \"$out\"\n";

TEST_F(PlatformTest, ProgramsStartWithDefaultSignalsAndOnlyTheStandardDescriptors)
{
    const std::string program = folder + "/setup.exe";
    WriteScript(program, kStateRecorder, 0755);
    WriteScript(folder + "/xdg-open", kStateRecorder, 0755);
    const std::string stateDir = folder + "/states";
    ASSERT_EQ(mkdir(stateDir.c_str(), 0700), 0);
    const std::string path = folder + ":" + getenv("PATH");
    const std::vector<std::string> clean = {"SigBlk:\t0000000000000000",
                                            "SigIgn:\t0000000000000000"};
    // A program that is no script gets no descriptor of its own: env, opened, starts the
    // recorder by its path.
    const std::string env = folder + "/env.exe";
    std::filesystem::copy_file("/usr/bin/env", env);
    const struct {
        const char *how;
        std::vector<std::string> expected;
    } cases[] = {
        {"run", clean},
        {"opened", {clean[0], clean[1], "open script"}},
        {"opened program", clean},
        {"browser", clean},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove(stateDir + "/state");
        std::string how = c.how;
        ChildResult run = RunInChild(
            [&] {
                setenv("PATH", path.c_str(), 1);
                setenv("QV_STATE_DIR", stateDir.c_str(), 1);
                UPD_InitSockets(); // ignores SIGPIPE, as the updater does
                signal(SIGHUP, SIG_IGN);
                // Signal 32, which the C library keeps for itself and sigaction() refuses,
                // ignored through the kernel, as a parent of the updater may leave it.
                unsigned long ignore[8] = {(unsigned long)SIG_IGN};
                syscall(SYS_rt_sigaction, 32, ignore, NULL, (size_t)((NSIG - 1) / 8));
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, SIGUSR1);
                sigprocmask(SIG_BLOCK, &blocked, NULL);
                int stray = open("/dev/null", O_RDONLY); // inheritable
                int result = -2;
                if (how == "run") {
                    result = UPD_RunProgram(program.c_str(), "", 1);
                } else if (how == "opened") {
                    FILE *opened = UPD_OpenProgram(program.c_str());
                    result = UPD_RunOpenedProgram(opened, program.c_str(), "", 1);
                } else if (how == "opened program") {
                    FILE *opened = UPD_OpenProgram(env.c_str());
                    result = UPD_RunOpenedProgram(opened, env.c_str(), ("sh " + program).c_str(), 1);
                } else {
                    result = UPD_OpenInBrowser("http://127.0.0.1/");
                }
                printf("%d %d", result, stray >= 0);
            },
            CHILD_STDIN_EMPTY);
        EXPECT_EQ(run.output, "0 1");
        ASSERT_TRUE(AwaitFile(stateDir + "/state"));
        EXPECT_EQ(Lines(Fixture_ReadFile(stateDir + "/state")), c.expected);
    }
}

TEST_F(PlatformTest, PrivateFolderIsOwnUnderTmpdirAndItsLinksAreNotFollowed)
{
    const std::string tmp = folder + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    const char *saved = getenv("TMPDIR");
    std::string previous = saved != NULL ? saved : "";
    setenv("TMPDIR", (tmp + "//").c_str(), 1);
    umask(0);
    char first[260];
    ASSERT_EQ(UPD_MakePrivateFolder(first, sizeof first), 1);
    umask(022);
    EXPECT_EQ(std::string(first).rfind(tmp + "/qv_upd.", 0), 0u) << first;
    struct stat info;
    ASSERT_EQ(lstat(first, &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A link inside is removed, never followed.
    const std::string outside = folder + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Fixture_WriteFile(outside + "/keep", "keep");
    ASSERT_EQ(symlink(outside.c_str(), (std::string(first) + "/link").c_str()), 0);
    EXPECT_EQ(UPD_RemovePrivateFolder(first), 1);
    EXPECT_FALSE(Fixture_Exists(first));
    EXPECT_EQ(Fixture_ReadFile(outside + "/keep"), "keep");

    // A TMPDIR that is not an absolute path is not used.
    setenv("TMPDIR", "relative", 1);
    ASSERT_EQ(UPD_MakePrivateFolder(first, sizeof first), 1);
    EXPECT_EQ(std::string(first).rfind("/tmp/qv_upd.", 0), 0u) << first;
    EXPECT_EQ(UPD_RemovePrivateFolder(first), 1);
    if (saved != NULL) setenv("TMPDIR", previous.c_str(), 1);
    else unsetenv("TMPDIR");
}

// A stand-in xdg-open that records its arguments and then blocks until the test releases it:
// a caller that waited for it would never return.
const char kBlockingOpener[] =
    "#!/bin/sh\n"
    "exec >/dev/null 2>&1\n"
    "dir=$(dirname \"$0\")\n"
    "{ echo \"$#\"; printf '%s\\n' \"$@\"; } > \"$dir/args.part\" && mv \"$dir/args.part\" "
    "\"$dir/args\"\n"
    "read line < \"$dir/release\"\n";

TEST_F(PlatformTest, OpenInBrowserStartsXdgOpenFromPathWithoutWaiting)
{
    WriteScript(folder + "/xdg-open", kBlockingOpener, 0755);
    ASSERT_EQ(mkfifo((folder + "/release").c_str(), 0600), 0);
    const std::string address = "http://127.0.0.1/QV13/qv upd;$(id).exe";
    const std::string path = folder + ":" + getenv("PATH");

    ChildResult run = RunInChild(
        [&] {
            setenv("PATH", path.c_str(), 1);
            printf("%d", UPD_OpenInBrowser(address.c_str()));
        },
        CHILD_STDIN_EMPTY);
    EXPECT_EQ(run.signal, 0) << "waited for the browser";
    EXPECT_EQ(run.output, "0");

    ASSERT_TRUE(AwaitFile(folder + "/args")) << "xdg-open was not started";
    EXPECT_EQ(Lines(Fixture_ReadFile(folder + "/args")), (std::vector<std::string>{"1", address}));
    int release = -1;
    for (int i = 0; i < 500 && release < 0; i++) {
        release = open((folder + "/release").c_str(), O_WRONLY | O_NONBLOCK);
        if (release < 0) usleep(10000);
    }
    EXPECT_GE(release, 0) << "the stand-in never waited for its release";
    if (release >= 0) close(release);
}

TEST_F(PlatformTest, OpenInBrowserWithoutXdgOpenFails)
{
    const std::string empty = folder;
    ChildResult run = RunInChild(
        [&] {
            setenv("PATH", empty.c_str(), 1);
            printf("%d", UPD_OpenInBrowser("http://127.0.0.1/QV13/x.exe"));
        },
        CHILD_STDIN_EMPTY);
    EXPECT_EQ(run.output, "-1");
}

// The text is strerror's for errno, with no line end of its own.
TEST_F(PlatformTest, SystemErrorTextIsStrerrorOfErrno)
{
    EXPECT_EQ(UPD_DeleteFile((folder + "/pak6.zip").c_str()), 0);
    EXPECT_EQ(Printed(UPD_PrintSystemError), "Error: No such file or directory'\n");
    errno = EACCES;
    EXPECT_EQ(Printed(UPD_PrintSystemError), "Error: Permission denied'\n");
    char text[64];
    errno = EACCES;
    UPD_SystemErrorText(text, sizeof text);
    EXPECT_STREQ(text, "Permission denied");
}

TEST_F(PlatformTest, MakeDirectoryWith0755)
{
    const std::string data = folder + "/data";
    mode_t savedMask = umask(022);
    UPD_MakeDirectory(data.c_str());
    umask(savedMask);
    struct stat info;
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

mode_t ModeOf(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A file that replaces its target keeps the target's permission bits; without a target it
// gets the umask's. A partial that already holds bytes keeps its own.
TEST_F(PlatformTest, NewDownloadFilesTakeTheTargetsPermissions)
{
    const std::string target = folder + "/pak4.pak", partial = target + ".qvpart";
    mode_t savedMask = umask(022);
    const struct {
        mode_t target;   // 0 = no target
        mode_t expected;
    } cases[] = {{0640, 0640}, {0755, 0755}, {0, 0644}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        std::filesystem::remove(target);
        std::filesystem::remove(partial);
        if (c.target != 0) {
            Fixture_WriteFile(target, "old");
            chmod(target.c_str(), c.target);
        }
        char temp[260];
        FILE *file = UPD_CreateTempBeside(target.c_str(), temp, sizeof temp);
        ASSERT_NE(file, nullptr);
        fclose(file);
        EXPECT_EQ(ModeOf(temp), c.expected) << "temporary file";
        std::filesystem::remove(temp);
        file = UPD_OpenPartial(partial.c_str(), target.c_str());
        ASSERT_NE(file, nullptr);
        fputs("kept", file);
        fclose(file);
        EXPECT_EQ(ModeOf(partial), c.expected) << "new partial";
    }
    Fixture_WriteFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(chmod(partial.c_str(), 0600), 0);
    FILE *file = UPD_OpenPartial(partial.c_str(), target.c_str());
    ASSERT_NE(file, nullptr);
    fclose(file);
    EXPECT_EQ(ModeOf(partial), 0600u) << "a partial with bytes kept";
    umask(savedMask);
}

// A write that cannot reach the disk fails the synced close, which still closes the file.
TEST(PlatformFiles, SyncedCloseOfAFullDiskFails)
{
    FILE *full = fopen("/dev/full", "wb");
    if (full == NULL) GTEST_SKIP() << "no /dev/full here";
    fputs("bytes", full);
    EXPECT_EQ(UPD_CloseSynced(full), 0);
}

// Once caught, an interrupt ends the run with status 130, unless interrupts are deferred:
// then it is only noted, and the run goes on.
TEST(PlatformInterrupts, DeferredAreNotedOthersEndTheRunWith130)
{
    ChildResult run = RunInChild(
        [] {
            UPD_CatchInterrupts();
            printf("%d", UPD_Interrupted());
            UPD_DeferInterrupts(1);
            raise(SIGINT);
            raise(SIGTERM);
            printf(" %d", UPD_Interrupted());
            UPD_DeferInterrupts(0);
            fflush(stdout);
            raise(SIGTERM);
            printf(" went on");
        },
        CHILD_STDIN_EMPTY);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 130);
    EXPECT_EQ(run.output, "0 1");
}

// A child that reads one key from a pseudo-terminal as its controlling terminal and
// reports it on a pipe; the test plays the player at the terminal's other end.
class TerminalKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0) GTEST_SKIP() << "no pseudo-terminals here: " << strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slaveName = ptsname(master);
        watcher = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(watcher, 0);
        ASSERT_EQ(tcgetattr(watcher, &before), 0);
        ASSERT_EQ(pipe(report), 0);
        fflush(stdout);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(CHILD_ALARM_SECONDS);
            setsid();
            int terminal = open(slaveName.c_str(), O_RDWR); // becomes the controlling terminal
            dup2(terminal, STDIN_FILENO);
            char text[16];
            int length = snprintf(text, sizeof text, "%d", UPD_ReadKey());
            if (write(report[1], text, length) != length) _exit(2);
            _exit(0);
        }
        close(report[1]);
    }
    void TearDown() override
    {
        close(report[0]);
        close(watcher);
        close(master);
    }

    // Waits until the child has switched the terminal to raw mode without echo.
    bool AwaitRawMode(void)
    {
        for (int i = 0; i < 500; i++) {
            struct termios now;
            if (tcgetattr(watcher, &now) == 0 && (now.c_lflag & (ECHO | ICANON)) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }

    void ExpectTerminalRestored(void)
    {
        struct termios after;
        ASSERT_EQ(tcgetattr(watcher, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    }

    int master = -1, watcher = -1, report[2] = {-1, -1};
    pid_t child = -1;
    std::string slaveName;
    struct termios before;
};

TEST_F(TerminalKey, OneKeyWithoutEnterOrEchoThenRestored)
{
    ASSERT_TRUE(AwaitRawMode()) << "the terminal never went raw";
    ASSERT_EQ(write(master, "k", 1), 1);

    char text[16] = {0};
    struct pollfd ready = {report[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the key did not end the wait";
    EXPECT_GT(read(report[0], text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "107"); // 'k'
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    struct pollfd echoed = {master, POLLIN, 0};
    EXPECT_EQ(poll(&echoed, 1, 200), 0) << "the key was echoed";
    ExpectTerminalRestored();
}

TEST_F(TerminalKey, InterruptWhileWaitingRestoresTheTerminal)
{
    ASSERT_TRUE(AwaitRawMode()) << "the terminal never went raw";
    ASSERT_EQ(write(master, "\x03", 1), 1); // Ctrl-C
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    ExpectTerminalRestored();
}

} // namespace

// An open file maps as it stands, through a descriptor of the map's own: the stream stays
// the caller's, usable after the map is gone. A stream without a descriptor does not map.
TEST_F(PlatformTest, AnOpenFileMapsWithoutTakingTheStream)
{
    const std::string path = folder + "/setup.exe.qvpart";
    FILE *partial = UPD_OpenPartial(path.c_str(), (folder + "/setup.exe").c_str());
    ASSERT_NE(partial, nullptr);
    ASSERT_GE(fputs("kept bytes", partial), 0);
    ASSERT_EQ(fflush(partial), 0);
    MappedFile map;
    ASSERT_EQ(UPD_MapOpenFileRead(partial, &map), 1);
    EXPECT_EQ(std::string((const char *)map.data, (size_t)map.size), "kept bytes");
    EXPECT_EQ(map.writable, 0);
    UPD_UnmapFile(&map);
    EXPECT_GE(fputs(" and more", partial), 0);
    EXPECT_EQ(fclose(partial), 0);
    EXPECT_EQ(Fixture_ReadFile(path), "kept bytes and more");

    ASSERT_TRUE(Fixture_WriteFile(path, ""));
    FILE *empty = fopen(path.c_str(), "rb");
    ASSERT_EQ(UPD_MapOpenFileRead(empty, &map), 1);
    EXPECT_EQ(map.data, nullptr);
    EXPECT_EQ(map.size, 0);
    UPD_UnmapFile(&map);
    fclose(empty);

    char text[] = "in memory";
    FILE *memory = fmemopen(text, sizeof text - 1, "rb");
    EXPECT_EQ(UPD_MapOpenFileRead(memory, &map), 0);
    EXPECT_EQ(map.data, nullptr);
    fclose(memory);
}

// The space left on a disk for this user: a tmpfs of 1 MiB shows 1 MiB and loses what a file
// takes; a missing folder cannot be told.
TEST_F(PlatformTest, FreeDiskSpaceCountsWhatFilesTake)
{
    EXPECT_GT(UPD_FreeDiskSpace(folder.c_str()), 0);
    errno = 0;
    EXPECT_EQ(UPD_FreeDiskSpace((folder + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    const std::string disk = folder + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "needs root and a mountable tmpfs";
    EXPECT_EQ(UPD_FreeDiskSpace(disk.c_str()), 1 << 20);
    EXPECT_TRUE(Fixture_WriteFile(disk + "/file", std::string(256 << 10, 'x')));
    EXPECT_EQ(UPD_FreeDiskSpace(disk.c_str()), 768 << 10);
    EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0);
}
