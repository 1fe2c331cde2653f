// What every platform layer must do, checked on each: built into the POSIX unit tests and into
// the Windows tests run under Wine. Only tests/fixtures/system.h differs between the two.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/console.h"
#include "platform/platform.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/system.h"

namespace {

// What was printed meanwhile, without the carriage returns a Windows console adds.
std::string CapturedWithoutCarriageReturns()
{
    std::string text;
    for (char c : testing::internal::GetCapturedStdout())
        if (c != '\r') text += c;
    return text;
}

// "name=value" lines of a record, the value of name in each, in order.
std::vector<std::string> Values(const std::string &record, const std::string &name)
{
    std::vector<std::string> values;
    for (size_t at = 0; at < record.size();) {
        size_t end = record.find('\n', at);
        if (end == std::string::npos) end = record.size();
        std::string line = record.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(name + "=", 0) == 0) values.push_back(line.substr(name.size() + 1));
        at = end + 1;
    }
    return values;
}

bool SameFile(const std::string &first, const std::string &second)
{
    std::error_code error;
    return std::filesystem::equivalent(first, second, error);
}

size_t EntriesIn(const std::string &folder)
{
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        count++;
    return count;
}

// Each test in a fresh folder under the system's temporary folder, the current folder while
// it runs and where the stand-in installer records; no hooks, the run options cleared.
class PlatformContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        ASSERT_FALSE(error) << error.message();
        static unsigned serial = 0;
        for (int attempt = 0; attempt < 100 && folder.empty(); attempt++) {
            std::filesystem::path candidate =
                base / ("qv_contract_" + std::to_string(Fixture_ProcessId()) + "_" +
                        std::to_string(serial++));
            if (std::filesystem::create_directory(candidate, error)) folder = candidate.string();
        }
        ASSERT_FALSE(folder.empty());
        previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        Fixture_SetEnvironment("QV_E2E_RECORD", folder.c_str());
        savedOptions = upd_options;
        upd_options = RunOptions{};
        upd_platformHooks = UPD_PlatformHooks();
    }

    void TearDown() override
    {
        upd_platformHooks = UPD_PlatformHooks();
        upd_options = savedOptions;
        if (folder.empty()) return;
        std::filesystem::current_path(previous);
        Fixture_RemoveTree(folder);
    }

    std::string Runs() { return Fixture_ReadFile("installer.log"); }

    std::string folder; // absolute path of this test's folder
    std::filesystem::path previous;
    RunOptions savedOptions;
};

// ---- Clock, sleep and sockets -------------------------------------------------------------

// The first reading of the process: no other test of this file reads the clock.
TEST_F(PlatformContract, ClockStartsBelow65536AndCountsMilliseconds)
{
    int first = UPD_Milliseconds();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 65536);
    UPD_Sleep(300);
    int second = UPD_Milliseconds();
    // Only a lower bound: on a loaded machine a sleep may end any time later. A timer that
    // reads a little early on Windows is allowed 10 ms.
    EXPECT_GE(second - first, 290);
    EXPECT_GE(UPD_Milliseconds(), second);
}

// A negative duration taken as unsigned would sleep for weeks.
TEST_F(PlatformContract, NonPositiveSleepsReturnAtOnce)
{
    auto started = std::chrono::steady_clock::now();
    for (int ms : {-1, 0, INT_MIN}) UPD_Sleep(ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(PlatformContract, SocketsStartSayingSoUnderDebugAndStopTwice)
{
    for (int debug : {0, 1}) {
        upd_options.debug = debug;
        testing::internal::CaptureStdout();
        UPD_InitSockets();
        EXPECT_EQ(CapturedWithoutCarriageReturns(), debug ? "[I] Winsock Initialized\n" : "");
        UPD_ShutdownSockets();
        UPD_ShutdownSockets(); // a second release is harmless
    }
}

// ---- Programs -------------------------------------------------------------------------------

TEST_F(PlatformContract, RunProgramWaitsAndPassesTheParameters)
{
    ASSERT_TRUE(Fixture_WriteInstaller("setup.exe"));
    // The installer records 0.3 s after it starts: only a run that waits finds the record.
    EXPECT_EQ(UPD_RunProgram("setup.exe", "/S", 1), 0);
    EXPECT_EQ(Runs(), "run [/S]\n");
    EXPECT_EQ(UPD_RunProgram("setup.exe", "", 1), 0);
    EXPECT_EQ(UPD_RunProgram("setup.exe", NULL, 1), 0);
    EXPECT_EQ(Runs(), "run [/S]\nrun\nrun\n");
}

// A start that fails says so, with the system's reason on one line, and starts nothing.
TEST_F(PlatformContract, AProgramThatCannotStartFailsWithTheSystemsReason)
{
    ASSERT_TRUE(Fixture_WriteFile("garbage.exe", "no program at all\n"));
    for (const char *program : {"no_such_setup.exe", "garbage.exe"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(UPD_RunProgram(program, "/S", 1), -1);
        char reason[256];
        UPD_SystemErrorText(reason, sizeof reason);
        EXPECT_NE(reason[0], '\0');
        EXPECT_EQ(strchr(reason, '\n'), nullptr) << reason;

        FILE *opened = UPD_OpenProgram(program);
        if (opened == NULL) continue;
        EXPECT_EQ(UPD_RunOpenedProgram(opened, program, "/S", 1), -1);
        UPD_SystemErrorText(reason, sizeof reason);
        EXPECT_NE(reason[0], '\0');
        fclose(opened);
    }
    EXPECT_EQ(UPD_OpenProgram("no_such_setup.exe"), nullptr);
    EXPECT_FALSE(Fixture_Exists("installer.log"));
}

// The program checked is the program started: an impostor put at its path between the check
// and the start never runs (on Windows it cannot be put there; on POSIX the opened file
// runs). It runs in the current folder from the private folder it was stored in, which then
// goes with everything in it.
std::vector<std::string> hooked;

TEST_F(PlatformContract, AnOpenedProgramIsTheOneThatRuns)
{
    char privateFolder[512];
    ASSERT_EQ(UPD_MakePrivateFolder(privateFolder, sizeof privateFolder), 1);
    const std::string program = std::string(privateFolder) + "/setup.exe";
    static std::string impostor;
    impostor = std::string(privateFolder) + "/impostor.exe";
    ASSERT_TRUE(Fixture_WriteInstaller(program));
    ASSERT_TRUE(Fixture_WriteInstaller(impostor, "impostor.log=ran\n"));
    FILE *opened = UPD_OpenProgram(program.c_str());
    ASSERT_NE(opened, nullptr);

    hooked.clear();
    upd_platformHooks.beforeRunOpened = [](const char *path) {
        hooked.push_back(path);
        UPD_ReplaceFile(impostor.c_str(), path);
    };
    EXPECT_EQ(UPD_RunOpenedProgram(opened, program.c_str(), "/S", 1), 0);
    fclose(opened);
    EXPECT_EQ(Runs(), "run [/S]\n");
    EXPECT_FALSE(Fixture_Exists("impostor.log")) << "the impostor ran";
    EXPECT_EQ(hooked, std::vector<std::string>{program});
    std::string where = Fixture_ReadFile("where.log");
    ASSERT_EQ(Values(where, "cwd").size(), 1u) << where;
    EXPECT_TRUE(SameFile(Values(where, "cwd")[0], folder)) << where;
    EXPECT_TRUE(SameFile(Values(where, "folder")[0], privateFolder)) << where;

    // The hook is for opened programs only.
    EXPECT_EQ(UPD_RunProgram("absent.exe", "", 1), -1);
    EXPECT_EQ(hooked.size(), 1u);

    EXPECT_EQ(UPD_RemovePrivateFolder(privateFolder), 1);
    EXPECT_FALSE(Fixture_Exists(privateFolder));
}

// ---- Files and folders ----------------------------------------------------------------------

TEST_F(PlatformContract, PrivateFoldersAreNewAndGoWithEverythingInThem)
{
    char first[512], second[512];
    ASSERT_EQ(UPD_MakePrivateFolder(first, sizeof first), 1);
    ASSERT_EQ(UPD_MakePrivateFolder(second, sizeof second), 1);
    EXPECT_STRNE(first, second);
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_TRUE(std::filesystem::is_directory(second));

    const std::string inside = first;
    ASSERT_TRUE(Fixture_WriteFile(inside + "/setup.exe", "setup"));
    std::filesystem::create_directory(inside + "/sub");
    ASSERT_TRUE(Fixture_WriteFile(inside + "/sub/log.txt", "log"));
    EXPECT_EQ(UPD_RemovePrivateFolder(first), 1);
    EXPECT_FALSE(Fixture_Exists(first));
    EXPECT_EQ(UPD_RemovePrivateFolder(first), 1) << "a folder that is gone counts as removed";
    EXPECT_EQ(UPD_RemovePrivateFolder(second), 1);

    // Only a folder of its own kind: never one of the game's.
    ASSERT_TRUE(Fixture_WriteFile("keep", "keep"));
    EXPECT_EQ(UPD_RemovePrivateFolder(folder.c_str()), 0);
    EXPECT_EQ(Fixture_ReadFile("keep"), "keep");

    char tooSmall[8];
    EXPECT_EQ(UPD_MakePrivateFolder(tooSmall, sizeof tooSmall), 0);
}

TEST_F(PlatformContract, DeleteFileAndTheSystemErrorPrinted)
{
    ASSERT_TRUE(Fixture_WriteFile("pak6.zip", "zip"));
    EXPECT_NE(UPD_DeleteFile("pak6.zip"), 0);
    EXPECT_FALSE(Fixture_Exists("pak6.zip"));
    EXPECT_EQ(UPD_DeleteFile("pak6.zip"), 0);

    // The system's own words (which differ between systems) stand between the prefix and
    // the apostrophe.
    testing::internal::CaptureStdout();
    UPD_PrintSystemError();
    std::string printed = CapturedWithoutCarriageReturns();
    ASSERT_GT(printed.size(), strlen("Error: '\n")) << printed;
    EXPECT_EQ(printed.substr(0, 7), "Error: ");
    EXPECT_EQ(printed.substr(printed.size() - 2), "'\n");

    std::filesystem::create_directory("data");
    EXPECT_EQ(UPD_DeleteFile("data"), 0) << "a folder is no file";
    EXPECT_TRUE(Fixture_Exists("data"));

    upd_options.silent = 1;
    testing::internal::CaptureStdout();
    UPD_PrintSystemError();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PlatformContract, MakeDirectoryKeepsAnExistingOne)
{
    UPD_MakeDirectory("data");
    EXPECT_TRUE(std::filesystem::is_directory("data"));
    ASSERT_TRUE(Fixture_WriteFile("data/pak4.pak", "old"));
    UPD_MakeDirectory("data");
    EXPECT_EQ(Fixture_ReadFile("data/pak4.pak"), "old");
}

TEST_F(PlatformContract, ReplaceFileTakesTheSourcesPlaceOrLeavesTheTarget)
{
    ASSERT_TRUE(Fixture_WriteFile("pak4.pak", "old, longer"));
    ASSERT_TRUE(Fixture_WriteFile("pak4.pak.new", "new"));
    EXPECT_EQ(UPD_ReplaceFile("pak4.pak.new", "pak4.pak"), 1);
    EXPECT_EQ(Fixture_ReadFile("pak4.pak"), "new");
    EXPECT_FALSE(Fixture_Exists("pak4.pak.new"));

    EXPECT_EQ(UPD_ReplaceFile("pak4.pak.new", "pak4.pak"), 0);
    EXPECT_EQ(Fixture_ReadFile("pak4.pak"), "new");
}

TEST_F(PlatformContract, SyncedCloseKeepsWhatWasWritten)
{
    FILE *file = fopen("pak4.pak", "wb");
    ASSERT_NE(file, nullptr);
    fputs("written", file);
    EXPECT_EQ(UPD_CloseSynced(file), 1);
    EXPECT_EQ(Fixture_ReadFile("pak4.pak"), "written");
}

// Write-back started midway is only a hint: the file keeps every byte, buffered ones too, and
// its position; a range that is none is refused.
TEST_F(PlatformContract, WriteBackLeavesTheFileAsWritten)
{
    FILE *file = fopen("pak4.pak", "wb");
    ASSERT_NE(file, nullptr);
    std::string first(3 << 20, 'a'), second(1000, 'b');
    ASSERT_EQ(fwrite(first.data(), 1, first.size(), file), first.size());
    ASSERT_EQ(fflush(file), 0);
    ASSERT_EQ(fwrite(second.data(), 1, second.size(), file), second.size()); // still buffered
    EXPECT_EQ(UPD_StartWriteBack(file, 0, (long long)first.size()), 1);
    EXPECT_EQ(UPD_StartWriteBack(file, 1 << 20, 0), 1);
    EXPECT_EQ(UPD_StartWriteBack(file, -1, 10), 0);
    EXPECT_EQ(UPD_StartWriteBack(file, 0, -10), 0);
    EXPECT_EQ(ftell(file), (long)(first.size() + second.size()));
    fputs("c", file);
    EXPECT_EQ(UPD_CloseSynced(file), 1);
    EXPECT_TRUE(Fixture_ReadFile("pak4.pak") == first + second + "c");
}

TEST_F(PlatformContract, SameFileThroughAnotherName)
{
    ASSERT_TRUE(Fixture_WriteFile("pak4.pak", "one"));
    ASSERT_TRUE(Fixture_WriteFile("pak5.pak", "one"));
    std::error_code error;
    std::filesystem::create_hard_link("pak4.pak", "linked.pak", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(UPD_IsSameFile("pak4.pak", "./pak4.pak"), 1);
    EXPECT_EQ(UPD_IsSameFile("pak4.pak", (folder + "/pak4.pak").c_str()), 1);
    EXPECT_EQ(UPD_IsSameFile("pak4.pak", "linked.pak"), 1);
    EXPECT_EQ(UPD_IsSameFile("pak4.pak", "pak5.pak"), 0) << "equal bytes, another file";
    EXPECT_EQ(UPD_IsSameFile("pak4.pak", "missing.pak"), 0);
    EXPECT_EQ(UPD_IsSameFile("missing.pak", "missing.pak"), 0);
}

// A file's facts: its size, its number and volume shared by every name of it, times on the
// calendar clock's scale, and a change of any kind shows in them.
TEST_F(PlatformContract, FileFactsTellTheFileAndItsChanges)
{
    long long before = UPD_WallClockNanoseconds();
    ASSERT_TRUE(Fixture_WriteFile("pak4.pak", "12345"));
    ASSERT_TRUE(Fixture_WriteFile("pak5.pak", "12345"));
    std::error_code error;
    std::filesystem::create_hard_link("pak4.pak", "linked.pak", error);
    ASSERT_FALSE(error) << error.message();
    FileFacts facts, again, linked, other;
    ASSERT_EQ(UPD_FileFacts("pak4.pak", &facts), 1);
    ASSERT_EQ(UPD_FileFacts("pak4.pak", &again), 1);
    ASSERT_EQ(UPD_FileFacts("linked.pak", &linked), 1);
    ASSERT_EQ(UPD_FileFacts("pak5.pak", &other), 1);
    EXPECT_EQ(facts.size, 5);
    EXPECT_EQ(memcmp(&facts, &again, sizeof facts), 0) << "asked twice, told the same";
    EXPECT_EQ(facts.identity, linked.identity);
    EXPECT_EQ(facts.volume, linked.volume);
    EXPECT_NE(facts.identity, other.identity) << "equal bytes, another file";
    EXPECT_EQ(facts.volume, other.volume);
    // Written just now: both times within a few seconds of the calendar clock (file systems
    // keep coarse times, and the system's own clock may be read in steps).
    long long after = UPD_WallClockNanoseconds();
    const long long slack = 3000000000LL;
    EXPECT_LE(before, after);
    for (long long time : {facts.modified, facts.changed}) {
        EXPECT_GE(time, before - slack);
        EXPECT_LE(time, after + slack);
    }
    // Another file renamed over the name: another number, or other times, or another size.
    ASSERT_TRUE(Fixture_WriteFile("new.pak", "123456"));
    ASSERT_EQ(UPD_ReplaceFile("new.pak", "pak4.pak"), 1);
    FileFacts replaced;
    ASSERT_EQ(UPD_FileFacts("pak4.pak", &replaced), 1);
    EXPECT_EQ(replaced.size, 6);
    EXPECT_NE(replaced.identity, facts.identity);

    FileFacts none;
    std::filesystem::create_directory("folder", error);
    for (const char *path : {"missing.pak", "folder"}) {
        memset(&none, 0xff, sizeof none);
        EXPECT_EQ(UPD_FileFacts(path, &none), 0) << path;
        EXPECT_EQ(none.size, 0) << path;
        EXPECT_EQ(none.identity, 0u) << path;
    }
}

// ---- Temporary and partial files --------------------------------------------------------------

TEST_F(PlatformContract, TemporaryFilesAreNewBesideTheTargetAndBinary)
{
    ASSERT_TRUE(Fixture_WriteFile("pak4.pak", "old"));
    char first[260], second[260];
    FILE *a = UPD_CreateTempBeside("pak4.pak", first, sizeof first);
    FILE *b = UPD_CreateTempBeside("pak4.pak", second, sizeof second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STRNE(first, second);
    const std::string own = "pak4.pak." + std::to_string(Fixture_ProcessId()) + "-";
    for (const char *path : {first, second}) {
        std::string name = path;
        EXPECT_EQ(name.rfind(own, 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 6), ".qvtmp") << name;
        EXPECT_EQ(Fixture_ReadFile(path), "") << name;
    }
    EXPECT_GE(fputs("a\nb", a), 0);
    fclose(a);
    fclose(b);
    EXPECT_EQ(Fixture_ReadFile(first), "a\nb") << "not written in binary mode";
    EXPECT_EQ(Fixture_ReadFile("pak4.pak"), "old");
}

// Files that already carry the names the next calls would pick (another process took them)
// are never opened: the next temporary file is created under the next free name.
TEST_F(PlatformContract, TemporaryFilesNeverReuseAnExistingFile)
{
    char path[260];
    FILE *file = UPD_CreateTempBeside("pak4.pak", path, sizeof path);
    ASSERT_NE(file, nullptr);
    fclose(file);

    // Names end "-<counter>.qvtmp"; claim the next few counters.
    std::string name = path;
    size_t dash = name.rfind('-'), dot = name.rfind(".qvtmp");
    ASSERT_TRUE(dash != std::string::npos && dot != std::string::npos && dash < dot) << name;
    unsigned counter = (unsigned)std::stoul(name.substr(dash + 1, dot - dash - 1));
    std::vector<std::string> claimed;
    for (unsigned next = counter + 1; next <= counter + 3; next++) {
        claimed.push_back(name.substr(0, dash + 1) + std::to_string(next) + ".qvtmp");
        ASSERT_TRUE(Fixture_WriteFile(claimed.back(), "keep"));
    }

    char another[260];
    FILE *again = UPD_CreateTempBeside("pak4.pak", another, sizeof another);
    ASSERT_NE(again, nullptr) << "a taken name must be skipped, not end the download";
    fputs("new", again);
    fclose(again);
    for (const auto &existing : claimed) EXPECT_EQ(Fixture_ReadFile(existing), "keep") << existing;
    EXPECT_EQ(Fixture_ReadFile(another), "new");
}

TEST_F(PlatformContract, TemporaryFileThatCannotBeCreatedLeavesNothing)
{
    char path[260];
    EXPECT_EQ(UPD_CreateTempBeside("pak4.pak", path, (int)strlen("pak4.pak") + 4), nullptr);
    EXPECT_EQ(path[0], '\0');
    EXPECT_EQ(UPD_CreateTempBeside("missing/pak4.pak", path, sizeof path), nullptr);
    EXPECT_EQ(path[0], '\0');
    EXPECT_EQ(EntriesIn(folder), 0u) << "left a file behind";
}

// Whichever file a download of a target starts with, a new temporary file or a partial it
// resumes, the temporary files that ended runs left beside that target go (one may hold
// gigabytes); those of live runs, of other targets and of other names stay.
TEST_F(PlatformContract, StartingADownloadSweepsTheTemporariesOfEndedRuns)
{
    const struct {
        const char *start;
        bool partial;
    } cases[] = {{"a new temporary file", false}, {"a resumed partial", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        long live = Fixture_StartIdleProcess(), ended = Fixture_StartIdleProcess();
        ASSERT_NE(live, 0);
        ASSERT_NE(ended, 0);
        Fixture_EndProcess(ended);
        const std::string dead = "pak4.pak." + std::to_string(ended) + "-1.qvtmp";
        const std::vector<std::string> kept = {
            "pak4.pak." + std::to_string(live) + "-3.qvtmp",
            "pak44.pak." + std::to_string(ended) + "-0.qvtmp",
            "pak5.pak." + std::to_string(ended) + "-1.qvtmp",
            "pak4.pak.x-0.qvtmp",
            dead + ".bak",
        };
        ASSERT_TRUE(Fixture_WriteFile(dead, "partial"));
        for (const std::string &name : kept) ASSERT_TRUE(Fixture_WriteFile(name, "keep"));

        char path[260];
        FILE *file = c.partial ? UPD_OpenPartial("pak4.pak.qvpart", "pak4.pak")
                               : UPD_CreateTempBeside("pak4.pak", path, sizeof path);
        ASSERT_NE(file, nullptr);
        fclose(file);
        EXPECT_FALSE(Fixture_Exists(dead)) << "left by a run that has ended";
        for (const std::string &name : kept) EXPECT_TRUE(Fixture_Exists(name)) << name;
        Fixture_EndProcess(live);
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            std::filesystem::remove(entry.path());
    }
}

TEST_F(PlatformContract, APartialIsKeptLockedAndCut)
{
    FILE *partial = UPD_OpenPartial("pak4.pak.qvpart", "pak4.pak");
    ASSERT_NE(partial, nullptr) << "a missing partial is created";
    EXPECT_EQ(UPD_OpenPartial("pak4.pak.qvpart", "pak4.pak"), nullptr)
        << "a second run opened the partial another one holds";
    fputs("kept bytes", partial);
    fclose(partial);

    // The next run finds the bytes kept; a cut leaves the position at the new end.
    partial = UPD_OpenPartial("pak4.pak.qvpart", "pak4.pak");
    ASSERT_NE(partial, nullptr) << "the lock outlived the close";
    char kept[16] = {0};
    EXPECT_EQ(fread(kept, 1, sizeof kept - 1, partial), strlen("kept bytes"));
    EXPECT_STREQ(kept, "kept bytes");
    EXPECT_EQ(UPD_TruncateFile(partial, 4), 1);
    fputs("!", partial);
    fclose(partial);
    EXPECT_EQ(Fixture_ReadFile("pak4.pak.qvpart"), "kept!");

    partial = UPD_OpenPartial("pak4.pak.qvpart", "pak4.pak");
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(UPD_TruncateFile(partial, 0), 1);
    fputs("new", partial);
    fclose(partial);
    EXPECT_EQ(Fixture_ReadFile("pak4.pak.qvpart"), "new");
}

// A second name of a file elsewhere, planted in a partial's place, is never written through:
// the name goes and the partial is a new file of its own.
TEST_F(PlatformContract, APartialNeverWritesThroughAHardLink)
{
    ASSERT_TRUE(Fixture_WriteFile("elsewhere", "the player's file"));
    ASSERT_TRUE(Fixture_HardLink("elsewhere", "pak4.pak.qvpart"));
    FILE *partial = UPD_OpenPartial("pak4.pak.qvpart", "pak4.pak");
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(UPD_TruncateFile(partial, 0), 1);
    fputs("download", partial);
    fclose(partial);
    EXPECT_EQ(Fixture_ReadFile("elsewhere"), "the player's file");
    EXPECT_EQ(Fixture_ReadFile("pak4.pak.qvpart"), "download");
}

// A partial goes with its side file, but never while a run holds it.
TEST_F(PlatformContract, AnUnheldPartialIsRemovedAHeldOneStays)
{
    FILE *held = UPD_OpenPartial("setup.exe.qvpart", "setup.exe");
    ASSERT_NE(held, nullptr);
    fputs("kept", held);
    fflush(held);
    ASSERT_TRUE(Fixture_WriteFile("setup.exe.qvpart.meta", "side"));
    EXPECT_EQ(UPD_RemoveUnheldPartial("setup.exe.qvpart"), 0);
    EXPECT_TRUE(Fixture_Exists("setup.exe.qvpart"));
    EXPECT_TRUE(Fixture_Exists("setup.exe.qvpart.meta"));
    fclose(held);
    EXPECT_EQ(UPD_RemoveUnheldPartial("setup.exe.qvpart"), 1);
    EXPECT_FALSE(Fixture_Exists("setup.exe.qvpart"));
    EXPECT_FALSE(Fixture_Exists("setup.exe.qvpart.meta"));
    EXPECT_EQ(UPD_RemoveUnheldPartial("setup.exe.qvpart"), 0) << "nothing there to remove";
}

// ---- Maps ------------------------------------------------------------------------------------------

TEST_F(PlatformContract, MappedFilesReadAndWriteTheFile)
{
    MappedFile map;
    ASSERT_EQ(UPD_MapFileWrite("out.bin", 5, &map), 1);
    EXPECT_EQ(map.size, 5);
    memcpy(map.data, "hello", 5);
    EXPECT_EQ(UPD_FlushMappedFile(&map), 1);
    UPD_UnmapFile(&map);
    EXPECT_EQ(map.data, nullptr);
    EXPECT_EQ(Fixture_ReadFile("out.bin"), "hello");

    ASSERT_EQ(UPD_MapFileRead("out.bin", &map), 1);
    EXPECT_EQ(std::string((const char *)map.data, (size_t)map.size), "hello");
    EXPECT_EQ(UPD_FlushMappedFile(&map), 1) << "a read map has nothing to flush";
    UPD_UnmapFile(&map);

    // A shorter write map cuts the file; an empty one maps no memory.
    ASSERT_EQ(UPD_MapFileWrite("out.bin", 0, &map), 1);
    EXPECT_EQ(UPD_FlushMappedFile(&map), 1);
    UPD_UnmapFile(&map);
    EXPECT_EQ(Fixture_ReadFile("out.bin"), "");
    ASSERT_EQ(UPD_MapFileRead("out.bin", &map), 1);
    EXPECT_EQ(map.size, 0);
    EXPECT_EQ(map.data, nullptr);
    UPD_UnmapFile(&map);

    EXPECT_EQ(UPD_MapFileRead("missing.bin", &map), 0);
    EXPECT_EQ(map.data, nullptr);
    EXPECT_EQ(UPD_MapFileWrite("out.bin", -1, &map), 0);
    UPD_UnmapFile(&map); // harmless on an all-zero map
}

// ---- SHA-256 ------------------------------------------------------------------------------------

std::string Sha256Hex(UPD_Sha256 *hash)
{
    unsigned char digest[32];
    UPD_Sha256End(hash, digest);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string Sha256Hex(const std::string &bytes)
{
    UPD_Sha256 *hash = UPD_Sha256Begin();
    if (hash == nullptr) return "no hash";
    UPD_Sha256Add(hash, bytes.data(), bytes.size());
    return Sha256Hex(hash);
}

TEST_F(PlatformContract, Sha256GivesTheStandardDigests)
{
    const struct {
        std::string bytes;
        const char *sha256;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Sha256Hex(c.bytes), c.sha256) << c.bytes.size() << " bytes";
}

// Several megabytes fed in uneven pieces (one byte, a block's either side, odd lengths, one
// over a mebibyte) hash as the same bytes at once; two hashes running side by side keep
// apart; a digest may be dropped.
TEST_F(PlatformContract, Sha256InPiecesMatchesAtOnce)
{
    std::string bytes(5 * 1024 * 1024 + 3, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)((i * 7 + (i >> 13)) & 255);
    const char *expected = "2f5356655da7114b765949fcbf4fa1eeb1a854a9d6e0e3943d1b7d0d7e94e766";
    EXPECT_EQ(Sha256Hex(bytes), expected);

    const size_t pieces[] = {1, 63, 64, 65, 4095, 1024 * 1024 + 17, 3, 55, 56, 57};
    UPD_Sha256 *inPieces = UPD_Sha256Begin();
    UPD_Sha256 *other = UPD_Sha256Begin();
    ASSERT_NE(inPieces, nullptr);
    ASSERT_NE(other, nullptr);
    std::string otherBytes;
    for (size_t at = 0, i = 0; at < bytes.size(); i++) {
        size_t length = std::min(pieces[i % 10], bytes.size() - at);
        UPD_Sha256Add(inPieces, bytes.data() + at, length);
        UPD_Sha256Add(inPieces, "", 0);
        UPD_Sha256Add(other, "abc", 3);
        otherBytes += "abc";
        at += length;
    }
    EXPECT_EQ(Sha256Hex(inPieces), expected);
    EXPECT_EQ(Sha256Hex(other), Sha256Hex(otherBytes));

    UPD_Sha256End(UPD_Sha256Begin(), nullptr);
    UPD_Sha256End(nullptr, nullptr); // harmless
}

// ---- Threads and keys ---------------------------------------------------------------------------------

TEST_F(PlatformContract, AThreadRunsItsWorkAndIsJoined)
{
    static int done[2];
    done[0] = done[1] = 0;
    auto work = [](void *slot) {
        UPD_Sleep(50);
        *(int *)slot = 1;
    };
    void *first = UPD_StartThread(work, &done[0]);
    void *second = UPD_StartThread(work, &done[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    UPD_JoinThread(first);
    UPD_JoinThread(second);
    EXPECT_EQ(done[0], 1);
    EXPECT_EQ(done[1], 1);
}

// Input that is no terminal or console gives its bytes raw, one a call: no line end or
// end-of-file character is translated. At its end, or without input, there is no key.
TEST_F(PlatformContract, KeysFromAPipeAreRawBytesThenNoKey)
{
    Fixture_ReplaceInput(std::string("y\r\n\x1a\xff", 5), false);
    for (int expected : {int('y'), int('\r'), int('\n'), 0x1a, 0xff})
        EXPECT_EQ(UPD_ReadKey(), expected);
    EXPECT_EQ(UPD_ReadKey(), -1) << "at the end of input";
    EXPECT_EQ(UPD_ReadKey(), -1);
    Fixture_RestoreInput();

    Fixture_ReplaceInput("", true);
    EXPECT_EQ(UPD_ReadKey(), -1) << "with input closed";
    Fixture_RestoreInput();
}

} // namespace
