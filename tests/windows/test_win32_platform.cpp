// What only the Windows platform layer does: locked opened programs and mapped files, the
// system's texts, a patch through the maps (test_platform_contract.cpp: the rest).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <zstd.h>

#include "archive/delta.h"
#include "base/console.h"
#include "platform/platform.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/system.h"

namespace {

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
        savedOptions = upd_options;
    }

    void TearDown() override
    {
        upd_options = savedOptions;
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

    std::string folder;
    char previous[MAX_PATH];
    RunOptions savedOptions;
};

TEST(Win32System, NameVersionAndSockets)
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
}

TEST_F(Win32Platform, PrivateFoldersLieInTheUsersTemporaryFolder)
{
    char made[MAX_PATH], temp[MAX_PATH];
    ASSERT_EQ(UPD_MakePrivateFolder(made, sizeof made), 1);
    GetTempPathA(sizeof temp, temp);
    EXPECT_EQ(std::string(made).rfind(std::string(temp) + "qv_upd.", 0), 0u) << made;
    EXPECT_EQ(UPD_RemovePrivateFolder(made), 1);
}

// Nobody may change the checked file while it is open, so the shell starts by its path the
// file that was checked; reading stays possible.
TEST_F(Win32Platform, AnOpenedProgramIsLockedUntilClosed)
{
    ASSERT_TRUE(Fixture_WriteInstaller("setup.exe"));
    FILE *opened = UPD_OpenProgram("setup.exe");
    ASSERT_NE(opened, nullptr);

    EXPECT_EQ(fopen("setup.exe", "r+b"), nullptr);
    EXPECT_FALSE(DeleteFileA("setup.exe"));
    Fixture_WriteFile("other.exe", "MZ other");
    EXPECT_FALSE(MoveFileExA("other.exe", "setup.exe", MOVEFILE_REPLACE_EXISTING));
    FILE *reader = fopen("setup.exe", "rb");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(fgetc(reader), 'M');
    fclose(reader);
    EXPECT_EQ(fgetc(opened), 'M');

    fclose(opened);
    EXPECT_TRUE(UPD_DeleteFile("setup.exe"));
    EXPECT_EQ(UPD_OpenProgram("setup.exe"), nullptr);
}

// The printed text keeps the line end FormatMessage gives it; the text callers embed has
// none, and names the code when the system has no text for it.
TEST_F(Win32Platform, SystemErrorTexts)
{
    EXPECT_EQ(UPD_DeleteFile("missing.pak"), 0);
    testing::internal::CaptureStdout();
    UPD_PrintSystemError();
    std::string printed = CapturedWithoutCarriageReturns();
    ASSERT_GT(printed.size(), strlen("Error: \n'\n"));
    EXPECT_EQ(printed.substr(0, 7), "Error: ");
    EXPECT_EQ(printed.substr(printed.size() - 3), "\n'\n");

    char text[256];
    SetLastError(ERROR_FILE_NOT_FOUND);
    UPD_SystemErrorText(text, sizeof text);
    EXPECT_NE(text[0], '\0');
    EXPECT_EQ(strpbrk(text, "\r\n"), nullptr) << text;
    SetLastError(0x2FFFFFFF); // no system message has this code
    UPD_SystemErrorText(text, sizeof text);
    EXPECT_STREQ(text, "system error 805306367");
}

TEST_F(Win32Platform, AFileMappedForReadingCannotBeWrittenMeanwhile)
{
    Fixture_WriteFile("out.bin", "hello");
    MappedFile map, other;
    ASSERT_EQ(UPD_MapFileRead("out.bin", &map), 1);
    EXPECT_EQ(UPD_MapFileWrite("out.bin", 3, &other), 0);
    UPD_UnmapFile(&map);
    EXPECT_EQ(Fixture_ReadFile("out.bin"), "hello");
    EXPECT_EQ(UPD_IsSameFile("out.bin", ".\\out.bin"), 1) << "with a backslash";
}

TEST_F(Win32Platform, APatchAppliesThroughTheMaps)
{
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

} // namespace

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
