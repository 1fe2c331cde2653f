// The Windows platform layer against the services it stands on: the opened installer is
// locked until it has run, runs are waited for, stale temporary files of ended runs are swept
// and live ones kept, keys come raw from a pipe, and the texts callers print are as promised.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "archive/delta.h"
#include "base/console.h"
#include "platform/platform.h"
#include "tests/fixtures/files.h"

namespace {

std::string FolderOfThisProgram()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// The stand-in installer, built beside this program: it records "run [ARG]..." in
// %QV_E2E_RECORD%/installer.log 0.3 s after it starts.
const std::string kInstaller = FolderOfThisProgram() + "qv_test_installer.exe";

// What was printed meanwhile, with the carriage returns of the text-mode console removed.
std::string CapturedWithoutCarriageReturns()
{
    std::string printed = testing::internal::GetCapturedStdout();
    std::string text;
    for (char c : printed)
        if (c != '\r') text += c;
    return text;
}

// Each test in a fresh folder, which is the current folder while it runs.
class Win32Platform : public ::testing::Test {
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        char name[MAX_PATH];
        GetTempFileNameA(temp, "qvt", 0, name);
        DeleteFileA(name);
        folder = name;
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
        GetCurrentDirectoryA(sizeof previous, previous);
        SetCurrentDirectoryA(folder.c_str());
        SetEnvironmentVariableA("QV_E2E_RECORD", folder.c_str());
        savedOptions = upd_options;
        upd_beforeRunHook = NULL;
    }

    void TearDown() override
    {
        upd_options = savedOptions;
        upd_beforeRunHook = NULL;
        SetCurrentDirectoryA(previous);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do DeleteFileA((folder + "\\" + found.cFileName).c_str());
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(folder.c_str());
    }

    std::string Runs() { return Fixture_ReadFile(folder + "\\installer.log"); }

    std::string folder;
    char previous[MAX_PATH];
    RunOptions savedOptions;
};

TEST(Win32System, NameVersionSocketsAndClock)
{
    EXPECT_STREQ(UPD_PlatformName(), "Windows");

    upd_options.debug = 1;
    testing::internal::CaptureStdout();
    int vista = UPD_IsVistaOrLater();
    UPD_InitSockets();
    std::string printed = CapturedWithoutCarriageReturns();
    upd_options.debug = 0;
    // Wine and every supported Windows report version 6 or later.
    EXPECT_EQ(vista, 1);
    EXPECT_EQ(printed, "Windows Vista or Later Detected.\n[I] Winsock Initialized\n");
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(probe, INVALID_SOCKET) << "the socket layer is not up";
    closesocket(probe);
    UPD_ShutdownSockets();
    UPD_ShutdownSockets(); // a second release is harmless

    int first = UPD_Milliseconds();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 65536);
    UPD_Sleep(-1);
    UPD_Sleep(200);
    EXPECT_GE(UPD_Milliseconds() - first, 190);
}

TEST_F(Win32Platform, RunProgramWaitsAndPassesTheParameters)
{
    // The installer writes its record 0.3 s after it starts: only a waiting run finds it.
    EXPECT_EQ(UPD_RunProgram(kInstaller.c_str(), "/S", 1), 0);
    EXPECT_EQ(Runs(), "run [/S]\n");
    EXPECT_EQ(UPD_RunProgram(kInstaller.c_str(), "", 1), 0);
    EXPECT_EQ(Runs(), "run [/S]\nrun\n");
}

// A start that fails says so, with the system's reason and without a dialog.
TEST_F(Win32Platform, RunProgramOfAMissingFileFailsWithoutADialog)
{
    Fixture_WriteFile("garbage.exe", "no program at all\n");
    for (const char *program : {"no_such_setup.exe", "garbage.exe"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(UPD_RunProgram(program, "/S", 1), -1);
        char reason[256];
        UPD_SystemErrorText(reason, sizeof reason);
        EXPECT_NE(reason[0], '\0');
        EXPECT_EQ(strchr(reason, '\n'), nullptr) << reason;
    }
    EXPECT_FALSE(Fixture_Exists(folder + "\\installer.log"));
}

// An installer is started from a private folder, with the current folder (the game's) as its
// working folder; the private folder goes with everything in it.
TEST_F(Win32Platform, ProgramsRunInTheCurrentFolderFromAPrivateOne)
{
    char first[MAX_PATH], second[MAX_PATH];
    ASSERT_EQ(UPD_MakePrivateFolder(first, sizeof first), 1);
    ASSERT_EQ(UPD_MakePrivateFolder(second, sizeof second), 1);
    EXPECT_STRNE(first, second);
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    EXPECT_EQ(std::string(first).rfind(std::string(temp) + "qv_upd.", 0), 0u) << first;

    std::string program = std::string(first) + "\\setup.exe";
    ASSERT_TRUE(CopyFileA(kInstaller.c_str(), program.c_str(), FALSE));
    FILE *opened = UPD_OpenProgram(program.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(UPD_RunOpenedProgram(opened, program.c_str(), "/S", 1), 0);
    fclose(opened);
    char here[MAX_PATH];
    GetCurrentDirectoryA(sizeof here, here);
    EXPECT_EQ(Fixture_ReadFile(folder + "\\where.log"),
              std::string("cwd=") + here + "\nfolder=" + first + "\n");

    Fixture_WriteFile(std::string(first) + "\\left.log", "left by the installer");
    EXPECT_EQ(UPD_RemovePrivateFolder(first), 1);
    EXPECT_FALSE(Fixture_Exists(first));
    EXPECT_EQ(UPD_RemovePrivateFolder(first), 1) << "a folder that is gone counts as removed";
    EXPECT_EQ(UPD_RemovePrivateFolder(folder.c_str()), 0) << "not a private folder";
    EXPECT_TRUE(Fixture_Exists(folder));
    EXPECT_EQ(UPD_RemovePrivateFolder(second), 1);
}

TEST_F(Win32Platform, AnOpenedProgramIsLockedUntilClosedAndRunsByItsPath)
{
    ASSERT_TRUE(CopyFileA(kInstaller.c_str(), "setup.exe", FALSE));
    FILE *opened = UPD_OpenProgram("setup.exe");
    ASSERT_NE(opened, nullptr);

    // Nobody may change the checked file while it is open; reading stays possible.
    EXPECT_EQ(fopen("setup.exe", "r+b"), nullptr);
    EXPECT_FALSE(DeleteFileA("setup.exe"));
    Fixture_WriteFile("other.exe", "MZ other");
    EXPECT_FALSE(MoveFileExA("other.exe", "setup.exe", MOVEFILE_REPLACE_EXISTING));
    FILE *reader = fopen("setup.exe", "rb");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(fgetc(reader), 'M');
    fclose(reader);
    EXPECT_EQ(fgetc(opened), 'M');

    static std::vector<std::string> hooked;
    hooked.clear();
    upd_beforeRunHook = [](const char *program) { hooked.push_back(program); };
    EXPECT_EQ(UPD_RunOpenedProgram(opened, "setup.exe", "/S", 1), 0);
    EXPECT_EQ(Runs(), "run [/S]\n");
    EXPECT_EQ(hooked, std::vector<std::string>{"setup.exe"});
    UPD_RunProgram(kInstaller.c_str(), "", 1);
    EXPECT_EQ(hooked.size(), 1u) << "the hook is for opened programs only";

    fclose(opened);
    EXPECT_TRUE(UPD_DeleteFile("setup.exe"));
    EXPECT_EQ(UPD_OpenProgram("setup.exe"), nullptr);
}

TEST_F(Win32Platform, FilesFoldersAndSystemErrorText)
{
    UPD_MakeDirectory("data");
    UPD_MakeDirectory("data");
    EXPECT_TRUE(GetFileAttributesA("data") & FILE_ATTRIBUTE_DIRECTORY);
    RemoveDirectoryA("data");

    Fixture_WriteFile("new.pak", "new");
    Fixture_WriteFile("old.pak", "old, longer");
    EXPECT_EQ(UPD_ReplaceFile("new.pak", "old.pak"), 1);
    EXPECT_EQ(Fixture_ReadFile("old.pak"), "new");
    EXPECT_FALSE(Fixture_Exists("new.pak"));
    EXPECT_EQ(UPD_ReplaceFile("new.pak", "old.pak"), 0);
    EXPECT_EQ(Fixture_ReadFile("old.pak"), "new");

    EXPECT_NE(UPD_DeleteFile("old.pak"), 0);
    EXPECT_EQ(UPD_DeleteFile("old.pak"), 0);
    // The system's own text (not compared: it differs between Windows and Wine) stands
    // between the prefix and the apostrophe, and ends in its own line end.
    testing::internal::CaptureStdout();
    UPD_PrintSystemError();
    std::string printed = CapturedWithoutCarriageReturns();
    ASSERT_GT(printed.size(), strlen("Error: \n'\n"));
    EXPECT_EQ(printed.substr(0, 7), "Error: ");
    EXPECT_EQ(printed.substr(printed.size() - 3), "\n'\n");
}

TEST_F(Win32Platform, MappedFilesAndAPatchAppliedThroughThem)
{
    // A written mapping reaches the file, which a read mapping then shows; empty files map.
    MappedFile map;
    ASSERT_EQ(UPD_MapFileWrite("out.bin", 5, &map), 1);
    memcpy(map.data, "hello", 5);
    EXPECT_EQ(UPD_FlushMappedFile(&map), 1);
    UPD_UnmapFile(&map);
    EXPECT_EQ(Fixture_ReadFile("out.bin"), "hello");
    ASSERT_EQ(UPD_MapFileRead("out.bin", &map), 1);
    EXPECT_EQ(std::string((const char *)map.data, (size_t)map.size), "hello");
    // Mapped for reading, the file cannot be opened for writing meanwhile.
    MappedFile other;
    EXPECT_EQ(UPD_MapFileWrite("out.bin", 3, &other), 0);
    UPD_UnmapFile(&map);
    ASSERT_EQ(UPD_MapFileWrite("out.bin", 0, &map), 1);
    EXPECT_EQ(UPD_FlushMappedFile(&map), 1);
    UPD_UnmapFile(&map);
    EXPECT_EQ(Fixture_ReadFile("out.bin"), "");
    ASSERT_EQ(UPD_MapFileRead("out.bin", &map), 1);
    EXPECT_EQ(map.size, 0);
    UPD_UnmapFile(&map);
    EXPECT_EQ(UPD_MapFileRead("missing.bin", &map), 0);

    EXPECT_EQ(UPD_IsSameFile("out.bin", ".\\out.bin"), 1);
    EXPECT_EQ(UPD_IsSameFile("out.bin", "missing.bin"), 0);

    // A patch made from an old package applies to it, and to nothing else.
    std::string oldBytes(300000, 'a'), newBytes;
    for (size_t i = 0; i < oldBytes.size(); i++) oldBytes[i] = (char)('a' + i * 7 % 23);
    newBytes = oldBytes.substr(1000) + "tail";
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
    ZSTD_CCtx_refPrefix(cctx, oldBytes.data(), oldBytes.size());
    std::string patch(ZSTD_compressBound(newBytes.size()), '\0');
    patch.resize(ZSTD_compress2(cctx, &patch[0], patch.size(), newBytes.data(),
                                newBytes.size()));
    ZSTD_freeCCtx(cctx);
    Fixture_WriteFile("old.pak", oldBytes);
    Fixture_WriteFile("pak4.qvdelta", patch);
    std::string digest = Fixture_Md5Hex(newBytes);
    for (char &c : digest) c = (char)toupper((unsigned char)c); // either case is a digest
    const char *hex = digest.c_str();
    char reason[FS_PATCH_REASON_CAPACITY];
    EXPECT_EQ(FS_ApplyPatch("old.pak", "pak4.qvdelta", "out.bin", hex, -1, reason,
                            sizeof reason),
              0) << reason;
    EXPECT_EQ(Fixture_ReadFile("out.bin"), newBytes);
    EXPECT_EQ(FS_ApplyPatch("old.pak", "pak4.qvdelta", "old.pak", hex, -1, reason,
                            sizeof reason),
              1);
    EXPECT_EQ(Fixture_ReadFile("old.pak"), oldBytes);
    Fixture_WriteFile("other.pak", std::string(300000, 'b'));
    EXPECT_EQ(FS_ApplyPatch("other.pak", "pak4.qvdelta", "out.bin", hex, -1, reason,
                            sizeof reason),
              1);
}

// A process that exists until the test ends it: its id names a live run's temporary file.
struct SuspendedProcess {
    PROCESS_INFORMATION info = {};
    SuspendedProcess()
    {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        std::string command = "\"" + kInstaller + "\"";
        CreateProcessA(kInstaller.c_str(), &command[0], NULL, NULL, FALSE, CREATE_SUSPENDED,
                       NULL, NULL, &startup, &info);
    }
    void End()
    {
        TerminateProcess(info.hProcess, 0);
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
};

// A file open to this run alone (a partial) or locked for reading (an opened program) maps
// through the open file itself, which by its path could not; the stream stays the caller's,
// usable after the map is gone.
TEST_F(Win32Platform, AnOpenFileMapsThroughItsOwnHandle)
{
    FILE *partial = UPD_OpenPartial("setup.exe.qvpart", "setup.exe");
    ASSERT_NE(partial, nullptr);
    ASSERT_GE(fputs("kept bytes", partial), 0);
    ASSERT_EQ(fflush(partial), 0);
    MappedFile map;
    EXPECT_EQ(UPD_MapFileRead("setup.exe.qvpart", &map), 0) << "shared after all";
    ASSERT_EQ(UPD_MapOpenFileRead(partial, &map), 1);
    EXPECT_EQ(std::string((const char *)map.data, (size_t)map.size), "kept bytes");
    UPD_UnmapFile(&map);
    EXPECT_GE(fputs(" and more", partial), 0);
    EXPECT_EQ(fclose(partial), 0);
    EXPECT_EQ(Fixture_ReadFile("setup.exe.qvpart"), "kept bytes and more");

    ASSERT_TRUE(Fixture_WriteFile("empty.exe", ""));
    FILE *program = UPD_OpenProgram("empty.exe");
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(UPD_MapOpenFileRead(program, &map), 1);
    EXPECT_EQ(map.data, nullptr);
    EXPECT_EQ(map.size, 0);
    UPD_UnmapFile(&map);
    fclose(program);
    EXPECT_EQ(DeleteFileA("empty.exe"), TRUE) << "a handle of the map's stayed open";
}

TEST_F(Win32Platform, FreeDiskSpaceOfAFolder)
{
    EXPECT_GT(UPD_FreeDiskSpace("."), 0);
    EXPECT_GT(UPD_FreeDiskSpace(folder.c_str()), 0);
    EXPECT_EQ(UPD_FreeDiskSpace("no-such-folder"), -1);
}

TEST_F(Win32Platform, CreateTempBesideSweepsEndedRunsAndKeepsLiveOnes)
{
    SuspendedProcess live, ended;
    ASSERT_NE(live.info.dwProcessId, 0u);
    ASSERT_NE(ended.info.dwProcessId, 0u);
    std::string deadName = "pak4.pak." + std::to_string(ended.info.dwProcessId) + "-0.qvtmp";
    ended.End();
    std::string liveName = "pak4.pak." + std::to_string(live.info.dwProcessId) + "-3.qvtmp";
    const std::vector<std::string> kept = {liveName, "pak4.pak.x-0.qvtmp",
                                           deadName + ".bak", "pak5.pak." + deadName.substr(9)};
    Fixture_WriteFile(deadName, "partial");
    for (const std::string &name : kept) Fixture_WriteFile(name, "keep");

    char path[MAX_PATH];
    FILE *file = UPD_CreateTempBeside("pak4.pak", path, sizeof path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(path).rfind("pak4.pak." + std::to_string(GetCurrentProcessId()) + "-",
                                      0),
              0u)
        << path;
    EXPECT_GE(fputs("a\nb", file), 0);
    fclose(file);
    EXPECT_EQ(Fixture_ReadFile(path), "a\nb") << "written in binary mode";
    EXPECT_FALSE(Fixture_Exists(deadName)) << "left by a run that has ended";
    for (const std::string &name : kept) EXPECT_TRUE(Fixture_Exists(name)) << name;
    live.End();

    // Never an existing file: the next name is taken, so the one after it is used.
    std::string stem(path, strrchr(path, '-') + 1);
    std::string taken = stem + std::to_string(atoi(strrchr(path, '-') + 1) + 1) + ".qvtmp";
    Fixture_WriteFile(taken, "taken");
    char second[MAX_PATH];
    FILE *another = UPD_CreateTempBeside("pak4.pak", second, sizeof second);
    ASSERT_NE(another, nullptr) << "a taken name must be skipped for the next one";
    fclose(another);
    EXPECT_NE(std::string(second), taken);
    EXPECT_EQ(Fixture_ReadFile(taken), "taken");

    char tiny[8];
    EXPECT_EQ(UPD_CreateTempBeside("pak4.pak", tiny, sizeof tiny), nullptr);
    EXPECT_EQ(tiny[0], '\0');
}

// Standard input replaced by a pipe holding `bytes`, or closed when `closed`.
class PipedInput {
public:
    PipedInput(const std::string &bytes, bool closed = false)
    {
        saved = GetStdHandle(STD_INPUT_HANDLE);
        if (closed) {
            SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);
            return;
        }
        HANDLE writer;
        CreatePipe(&reader, &writer, NULL, 0);
        DWORD written;
        WriteFile(writer, bytes.data(), (DWORD)bytes.size(), &written, NULL);
        CloseHandle(writer);
        SetStdHandle(STD_INPUT_HANDLE, reader);
    }
    ~PipedInput()
    {
        SetStdHandle(STD_INPUT_HANDLE, saved);
        if (reader != NULL) CloseHandle(reader);
    }

private:
    HANDLE saved;
    HANDLE reader = NULL;
};

TEST(Win32Key, PipedInputGivesRawBytesThenNoKey)
{
    {
        // No text-mode translation: CR stays CR, and Ctrl-Z is a byte, not an end.
        PipedInput input(std::string("y\r\n\x1a\xff", 5));
        for (int expected : {int('y'), int('\r'), int('\n'), 0x1a, 0xff})
            EXPECT_EQ(UPD_ReadKey(), expected);
        EXPECT_EQ(UPD_ReadKey(), -1) << "at the end of input";
        EXPECT_EQ(UPD_ReadKey(), -1);
    }
    PipedInput closed("", true);
    EXPECT_EQ(UPD_ReadKey(), -1) << "with input closed";
}

} // namespace
