// What only the Windows platform layer does: locked opened programs and mapped files, the
// system's texts, a patch through the maps, paths in UTF-16 and past MAX_PATH
// (test_platform_contract.cpp: the rest).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zip.h>
#include <zstd.h>

#include "archive/delta.h"
#include "archive/zipfile.h"
#include "base/console.h"
#include "platform/platform.h"
#include "platform/widepath.h"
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

namespace {

// text (UTF-8) in UTF-16.
std::wstring Wide(const std::string &text)
{
    wchar_t wide[4096];
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide, 4096);
    return wide;
}

} // namespace

// Paths go to the system in UTF-16: relative ones as they are while short, absolute ones and
// relative ones past the old limit made full and in the "\\?\" form, which has no limit.
TEST_F(Win32Platform, PathsInTheSystemsForm)
{
    std::wstring here = Wide(folder);
    std::string deep(300, 'd');
    struct {
        std::string path;
        std::wstring wanted;
    } cases[] = {
        {"data/pak4.pak", L"data/pak4.pak"},
        {"Игра/数据.pak", L"Игра/数据.pak"},
        {"C:/Games/Игра/./data/../qv_upd.exe", L"\\\\?\\C:\\Games\\Игра\\qv_upd.exe"},
        {"c:\\游戏\\data\\", L"\\\\?\\c:\\游戏\\data\\"},
        {"\\\\server\\share\\Игра\\pak4.pak", L"\\\\?\\UNC\\server\\share\\Игра\\pak4.pak"},
        {"//server/share/a/../b", L"\\\\?\\UNC\\server\\share\\b"},
        {"\\\\?\\C:\\kept/as/is", L"\\\\?\\C:\\kept/as/is"},
        {"\\\\?\\C:\\" + deep + "/kept", L"\\\\?\\C:\\" + Wide(deep) + L"/kept"},
        {"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {"C:/" + deep + "/x.pak", L"\\\\?\\C:\\" + Wide(deep) + L"\\x.pak"},
        {deep + "/x.pak", L"\\\\?\\" + here + L"\\" + Wide(deep) + L"\\x.pak"},
    };
    for (const auto &c : cases) {
        wchar_t wide[4096];
        EXPECT_EQ(UPD_WidePath(c.path.c_str(), wide, 4096), 1) << c.path;
        EXPECT_EQ(std::wstring(wide), c.wanted) << c.path;
    }

    wchar_t wide[8];
    EXPECT_EQ(UPD_WidePath("bad\xff.pak", wide, 8), 0) << "no UTF-8";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(UPD_WidePath("C:/data/pak4.pak", wide, 8), 0) << "does not fit";
    EXPECT_EQ(wide[0], L'\0');
}

// Every service hands the system a name outside the ANSI code page as it is: the file the
// system shows under that name is the one the service made, read, replaced or removed.
TEST_F(Win32Platform, NamesOutsideTheCodePage)
{
    const std::string place = "Женя 游戏", file = place + "/файл.pak";
    const std::wstring widePlace = L"Женя 游戏", wideFile = widePlace + L"\\файл.pak";
    UPD_MakeDirectory(place.c_str());
    EXPECT_NE(GetFileAttributesW(widePlace.c_str()), INVALID_FILE_ATTRIBUTES);

    FILE *made = UPD_OpenFile(file.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    fputs("old", made);
    fclose(made);
    EXPECT_NE(GetFileAttributesW(wideFile.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(UPD_FileSize(file.c_str()), 3);
    EXPECT_EQ(UPD_IsSameFile(file.c_str(), (place + "\\файл.pak").c_str()), 1);
    EXPECT_GT(UPD_FreeDiskSpace(place.c_str()), 0);

    char temp[1024];
    FILE *next = UPD_CreateTempBeside(file.c_str(), temp, sizeof temp);
    ASSERT_NE(next, nullptr);
    fputs("newer", next);
    EXPECT_EQ(UPD_CloseSynced(next), 1);
    EXPECT_EQ(UPD_ReplaceFile(temp, file.c_str()), 1);
    MappedFile map;
    ASSERT_EQ(UPD_MapFileRead(file.c_str(), &map), 1);
    EXPECT_EQ(std::string((const char *)map.data, (size_t)map.size), "newer");
    UPD_UnmapFile(&map);
    FILE *program = UPD_OpenProgram(file.c_str());
    ASSERT_NE(program, nullptr);
    fclose(program);

    std::string partial = file + ".part";
    FILE *held = UPD_OpenPartial(partial.c_str(), file.c_str());
    ASSERT_NE(held, nullptr);
    fclose(held);
    std::vector<std::string> names;
    UPD_ListFolder(place.c_str(),
                   [](const char *name, void *context) {
                       ((std::vector<std::string> *)context)->push_back(name);
                   },
                   &names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"файл.pak", "файл.pak.part"}));
    EXPECT_EQ(UPD_RemoveUnheldPartial(partial.c_str()), 1);
    EXPECT_EQ(UPD_DeleteFile(file.c_str()), 1);
    EXPECT_EQ(GetFileAttributesW(wideFile.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(RemoveDirectoryW(widePlace.c_str()));
}

// An archive under a name outside the code page is found and unpacked (minizip opens it
// through the platform), into a package of such a name.
TEST_F(Win32Platform, ArchivesUnderNamesOutsideTheCodePage)
{
    zipFile zip = zipOpen("plain.zip", APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip(zip, "pak6.pak", NULL, NULL, 0, NULL, 0, NULL, 0, 0), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, "package bytes", 13), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    ASSERT_EQ(zipClose(zip, NULL), ZIP_OK);
    ASSERT_TRUE(MoveFileW(L"plain.zip", L"Женя.zip"));
    EXPECT_EQ(FS_ExtractCompressedFile("пакет.pak", "Женя.zip", "pak6.pak"), 13);
    FILE *unpacked = _wfopen(L"пакет.pak", L"rb");
    ASSERT_NE(unpacked, nullptr);
    char bytes[32] = "";
    EXPECT_EQ(fread(bytes, 1, sizeof bytes, unpacked), 13u);
    fclose(unpacked);
    EXPECT_STREQ(bytes, "package bytes");
    DeleteFileW(L"пакет.pak");
    DeleteFileW(L"Женя.zip");
}

// The user's temporary folder is read as the system holds it (TMP first), whatever its
// name; one too long for programs to start from gives way to the Windows folder's Temp.
TEST_F(Win32Platform, PrivateFoldersUnderAnyTemporaryFolder)
{
    wchar_t saved[4096];
    DWORD had = GetEnvironmentVariableW(L"TMP", saved, 4096);
    std::wstring named = Wide(folder) + L"\\Temp Женя";
    std::wstring deep = L"\\\\?\\" + named + L"\\" + std::wstring(150, L'x');
    ASSERT_TRUE(CreateDirectoryW(named.c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), NULL));

    char made[1024];
    SetEnvironmentVariableW(L"TMP", named.c_str());
    ASSERT_EQ(UPD_MakePrivateFolder(made, sizeof made), 1);
    EXPECT_EQ(std::string(made).rfind(folder + "\\Temp Женя\\qv_upd.", 0), 0u) << made;
    EXPECT_EQ(UPD_RemovePrivateFolder(made), 1);

    // Past MAX_PATH with the names a run puts in it: the Windows folder's Temp instead.
    SetEnvironmentVariableW(L"TMP", deep.c_str() + 4);
    ASSERT_EQ(UPD_MakePrivateFolder(made, sizeof made), 1);
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    EXPECT_EQ(std::string(made).rfind(std::string(windows) + "\\Temp\\qv_upd.", 0), 0u) << made;
    EXPECT_EQ(UPD_RemovePrivateFolder(made), 1);

    // One that leaves room for them stays.
    std::wstring fits = named + L"\\" + std::wstring(MAX_PATH - 97 - named.size() - 2, L'f');
    ASSERT_TRUE(CreateDirectoryW(fits.c_str(), NULL));
    SetEnvironmentVariableW(L"TMP", fits.c_str());
    ASSERT_EQ(UPD_MakePrivateFolder(made, sizeof made), 1);
    EXPECT_EQ(Wide(made).rfind(fits + L"\\qv_upd.", 0), 0u) << made;
    EXPECT_EQ(UPD_RemovePrivateFolder(made), 1);

    SetEnvironmentVariableW(L"TMP", had > 0 ? saved : NULL);
    RemoveDirectoryW(fits.c_str());
    RemoveDirectoryW(deep.c_str());
    RemoveDirectoryW(named.c_str());
}

// Printing never changes the system's last error: a failure is printed before its cause.
TEST_F(Win32Platform, PrintingKeepsTheLastError)
{
    testing::internal::CaptureStdout();
    SetLastError(ERROR_PATH_NOT_FOUND);
    UPD_Print("Error: something failed\n");
    DWORD after = GetLastError();
    CapturedWithoutCarriageReturns();
    EXPECT_EQ(after, (DWORD)ERROR_PATH_NOT_FOUND);
}

// Every program of the build tells the system it takes long paths.
TEST(Win32System, TheManifestDeclaresLongPaths)
{
    HRSRC found = FindResourceW(NULL, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    std::string manifest((const char *)LockResource(LoadResource(NULL, found)),
                         SizeofResource(NULL, found));
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">true</longPathAware>"),
              std::string::npos);
}
