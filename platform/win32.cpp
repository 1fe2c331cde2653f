/* win32.cpp: the system calls of the platform layer on Windows. Paths and texts are UTF-8
 * inside the updater and cross into the system as UTF-16, through the W calls only. */
#include "platform/platform.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <winhttp.h>

#include <conio.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/console.h"
#include "platform/core.h"
#include "platform/tempname.h"
#include "platform/widepath.h"

enum {
    PARAMETER_CAPACITY = 512,
    /* Winsock version asked for: 1.1, the version word 0x0101. */
    WINSOCK_VERSION_WANTED = 0x0101,
    /* FormatMessageA's language: the user's default (LANG_NEUTRAL, SUBLANG_DEFAULT). */
    USER_DEFAULT_LANGUAGE = 0x0400,
    /* Names tried for a private folder before giving up. */
    PRIVATE_FOLDER_ATTEMPTS = 100,
    /* UTF-16 units of a path handed to the system, terminator included: room for the longest
     * path the updater builds (UPD_PATH_CAPACITY bytes) under a current folder far longer
     * than MAX_PATH, in "\\?\" form. */
    WIDE_PATH_CAPACITY = 4096,
    /* UTF-16 units of a command line's parameters, terminator included. */
    WIDE_PARAMETER_CAPACITY = PARAMETER_CAPACITY * 8,
    /* Characters of a path beyond which the system's old limit (MAX_PATH, less the 12 that a
     * folder keeps for an 8.3 name inside it) applies unless the path is in "\\?\" form. */
    SHORT_PATH_LIMIT = MAX_PATH - 12,
    /* Characters of the names a run puts under the temporary folder: a private folder's
     * ("qv_upd.PID-N-XXXXXXXX\\", about 30) and an installer's (at most 63 bytes). */
    TEMPORARY_NAMES_ROOM = 96
};

/* ---- Texts and paths across the system's boundary ----------------------------------- */

/* UTF-8 text into UTF-16 wide (capacity units). 1 on success; 0 for text that is no UTF-8
 * or does not fit (GetLastError says which), with wide "" when capacity allows. */
static int WideText(const char *text, wchar_t *wide, int capacity)
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, capacity) > 0)
        return 1;
    if (capacity > 0) wide[0] = L'\0';
    return 0;
}

/* UTF-16 wide into UTF-8 text (capacity bytes). 1 on success; 0 when it does not fit, with
 * text "" (capacity allowing). Unpaired surrogates become U+FFFD. */
static int Utf8Text(const wchar_t *wide, char *text, int capacity)
{
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, capacity, NULL, NULL) > 0) return 1;
    if (capacity > 0) text[0] = '\0';
    return 0;
}

static int IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

/* 1 for "X:\..." or "X:/...": a path from a drive's root. */
static int IsDrivePath(const wchar_t *path)
{
    return ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && IsSeparator(path[2]);
}

/* 1 for "\\server\share..." (either slash): a network path, but not the device forms. */
static int IsNetworkPath(const wchar_t *path)
{
    return IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != L'\0' &&
           !((path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3]));
}

/* 1 for a path already in the system's own form ("\\?\..." or "\\.\..."), which the
 * system takes as it is. */
static int IsPrefixedPath(const wchar_t *path)
{
    return path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
           path[3] == L'\\';
}

/* Writes full (an absolute path, normalized by the system: backslashes, no "." or "..") in
 * "\\?\" form into wide: "\\?\C:\..." for a drive, "\\?\UNC\server\share\..." for a
 * network path. 1 on success, 0 when it does not fit. */
static int PrefixFullPath(const wchar_t *full, wchar_t *wide, int capacity)
{
    const wchar_t *lead = L"\\\\?\\";
    const wchar_t *rest = full;
    if (IsNetworkPath(full)) {
        lead = L"\\\\?\\UNC\\";
        rest = full + 2;
    }
    size_t length = wcslen(lead) + wcslen(rest);
    if (length >= (size_t)capacity) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    wcscpy(wide, lead);
    wcscat(wide, rest);
    return 1;
}

int UPD_WidePath(const char *path, wchar_t *wide, int capacity)
{
    wchar_t given[WIDE_PATH_CAPACITY];
    if (!WideText(path, given, WIDE_PATH_CAPACITY)) {
        if (capacity > 0) wide[0] = L'\0';
        return 0;
    }
    int absolute = IsDrivePath(given) || IsNetworkPath(given);
    if (IsPrefixedPath(given) ||
        (!absolute && wcslen(given) + GetCurrentDirectoryW(0, NULL) < SHORT_PATH_LIMIT)) {
        /* Already the system's own form, or a short relative path, which the system resolves
         * against the current folder itself (keeping names such as "NUL" its devices). */
        if (wcslen(given) >= (size_t)capacity) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            if (capacity > 0) wide[0] = L'\0';
            return 0;
        }
        wcscpy(wide, given);
        return 1;
    }
    /* In "\\?\" form the system neither normalizes nor limits the path: the normalizing
     * ("/" to "\\", "." and "..", the current folder of a relative path) is done first. */
    wchar_t full[WIDE_PATH_CAPACITY];
    DWORD length = GetFullPathNameW(given, WIDE_PATH_CAPACITY, full, NULL);
    if (length == 0 || length >= WIDE_PATH_CAPACITY) {
        if (length != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        if (capacity > 0) wide[0] = L'\0';
        return 0;
    }
    if (!PrefixFullPath(full, wide, capacity)) {
        if (capacity > 0) wide[0] = L'\0';
        return 0;
    }
    return 1;
}

const char SYS_PATH_SEPARATORS[] = "/\\";

const char *UPD_PlatformName(void) { return "Windows"; }

/* The socket layer's start-up record, kept for the whole run; socketsStarted is 1 between a
 * successful WSAStartup and its WSACleanup, else 0. */
static WSADATA socketLayer;
static int socketsStarted = 0;

void SYS_StartSockets(void)
{
    int result = WSAStartup(WINSOCK_VERSION_WANTED, &socketLayer);
    if (result != 0) {
        UPD_Print("Error loading Windows Sockets! Error: %i\n", result);
        UPD_ExitWithKeypress();
    }
    socketsStarted = 1;
}

void UPD_ShutdownSockets(void)
{
    if (!socketsStarted) return;
    WSACleanup();
    socketsStarted = 0;
}

/* Wraps after 49 days; the core's difference keeps only the low 32 bits, which stay right. */
unsigned long long SYS_MonotonicMilliseconds(void) { return timeGetTime(); }

void SYS_Sleep(int ms) { Sleep((DWORD)ms); }

int UPD_IsVistaOrLater(void)
{
    DWORD major = LOBYTE(LOWORD(GetVersion()));
    if (major >= 6) {
        UPD_DebugPrint("Windows Vista or Later Detected.\n");
        return 1;
    }
    if (major == 5) UPD_DebugPrint("Windows 2k/XP/2003 Detected.\n");
    else UPD_DebugPrint("Windows 9x Detected.\n");
    return 0;
}

/* Starts file through the shell with verb and parameters in folder (NULL = the shell's
 * choice); with wait set, returns after the process ended. SEE_MASK_FLAG_NO_UI: a program
 * that cannot start must never leave an error dialog blocking an unattended run;
 * SEE_MASK_NOASYNC: the launch is complete on return even when the updater exits right after
 * it. 1 when the program was started, else 0. */
static int Launch(const wchar_t *verb, const wchar_t *file, const wchar_t *parameters,
                  const wchar_t *folder, int wait)
{
    SHELLEXECUTEINFOW launch;
    memset(&launch, 0, sizeof launch);
    launch.cbSize = sizeof launch;
    launch.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    launch.hwnd = NULL;
    launch.lpVerb = verb;
    launch.lpFile = file;
    launch.lpParameters = parameters;
    launch.lpDirectory = folder;
    launch.nShow = SW_SHOW;
    if (!ShellExecuteExW(&launch)) return 0;
    if (launch.hProcess != NULL) {
        if (wait) WaitForSingleObject(launch.hProcess, INFINITE);
        CloseHandle(launch.hProcess);
    }
    return 1;
}

/* Starts program by its full path, so that the shell never looks for it elsewhere (the
 * folder of the updater, PATH), with the current folder (the game's root) as its working
 * folder. The verb is "runas" on Vista and later: installers write into the game's folder,
 * which needs administrator rights there. 0 when it started, -1 (GetLastError set) if not. */
static int Run(const char *program, const char *parameters, int wait)
{
    wchar_t given[WIDE_PATH_CAPACITY], path[WIDE_PATH_CAPACITY];
    if (!WideText(program, given, WIDE_PATH_CAPACITY)) return -1;
    DWORD length = GetFullPathNameW(given, WIDE_PATH_CAPACITY, path, NULL);
    if (length == 0) return -1;
    if (length >= WIDE_PATH_CAPACITY) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    wchar_t folder[WIDE_PATH_CAPACITY];
    length = GetCurrentDirectoryW(WIDE_PATH_CAPACITY, folder);
    if (length == 0) return -1;
    if (length >= WIDE_PATH_CAPACITY) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    wchar_t arguments[WIDE_PARAMETER_CAPACITY];
    if (!WideText(parameters, arguments, WIDE_PARAMETER_CAPACITY)) return -1;
    const wchar_t *verb = UPD_IsVistaOrLater() ? L"runas" : L"open";
    return Launch(verb, path, arguments, folder, wait) ? 0 : -1;
}

int SYS_RunProgram(const char *program, const char *parameters, int wait)
{
    return Run(program, parameters, wait);
}

/* The C stream of an open file handle (opened with open flags and mode); the handle is the
 * stream's from then on. NULL, with the handle closed, when none could be made. */
static FILE *StreamOfHandle(HANDLE handle, int flags, const char *mode)
{
    int fd = _open_osfhandle((intptr_t)handle, flags);
    if (fd < 0) {
        CloseHandle(handle);
        return NULL;
    }
    FILE *file = _fdopen(fd, mode);
    if (file == NULL) _close(fd);
    return file;
}

FILE *UPD_OpenProgram(const char *program)
{
    /* Shared for reading only: while it is open, nobody can write, rename or delete the file,
     * so the program the shell starts by its path is the one that was checked. */
    wchar_t path[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(program, path, WIDE_PATH_CAPACITY)) return NULL;
    HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle == INVALID_HANDLE_VALUE) return NULL;
    return StreamOfHandle(handle, _O_RDONLY | _O_BINARY, "rb");
}

int SYS_RunOpenedProgram(FILE *opened, const char *program, const char *parameters, int wait)
{
    (void)opened; /* stays open, and so locked, until the caller closes it after the run */
    return Run(program, parameters, wait);
}

int SYS_OpenInBrowser(const char *address)
{
    /* The system's own rundll32.exe, never one that lies in the game's folder. The verb is
     * "open" whatever the system: a web browser must never run with administrator rights. */
    wchar_t handler[MAX_PATH + 16];
    UINT length = GetSystemDirectoryW(handler, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return -1;
    wcscat(handler, L"\\rundll32.exe");
    char parameters[PARAMETER_CAPACITY * 8];
    UPD_FormatString(parameters, sizeof parameters, "url.dll,FileProtocolHandler %s", address);
    wchar_t arguments[WIDE_PARAMETER_CAPACITY];
    if (!WideText(parameters, arguments, WIDE_PARAMETER_CAPACITY)) return -1;
    return Launch(L"open", handler, arguments, NULL, 0) ? 0 : -1;
}

FILE *UPD_OpenFile(const char *path, const char *mode)
{
    wchar_t wide[WIDE_PATH_CAPACITY], wideMode[8];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) {
        errno = ENOENT;
        return NULL;
    }
    if (!WideText(mode, wideMode, 8)) {
        errno = EINVAL;
        return NULL;
    }
    return _wfopen(wide, wideMode);
}

int SYS_DeleteFile(const char *path)
{
    wchar_t wide[WIDE_PATH_CAPACITY];
    return UPD_WidePath(path, wide, WIDE_PATH_CAPACITY) && DeleteFileW(wide) != 0;
}

void UPD_MakeDirectory(const char *path)
{
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) CreateDirectoryW(wide, NULL);
}

unsigned long SYS_LastError(void) { return GetLastError(); }

void SYS_ErrorText(unsigned long code, char *text, int capacity)
{
    /* The system's text in UTF-16, handed on as UTF-8 like every other text of the run. */
    wchar_t wide[PARAMETER_CAPACITY];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, (DWORD)code, USER_DEFAULT_LANGUAGE, wide,
                                  PARAMETER_CAPACITY, NULL);
    if (length == 0 || !Utf8Text(wide, text, capacity)) text[0] = '\0';
}

void SYS_FailInvalidName(void) { SetLastError(ERROR_INVALID_NAME); }

/* The user's temporary folder, full and ending in "\\", into folder (WIDE_PATH_CAPACITY
 * units): the first of TMP, TEMP and USERPROFILE that is set, else the Windows folder, as
 * GetTempPathW looks for it; that call itself fails for a folder past MAX_PATH. Programs are
 * started from it, and no program starts from a path past MAX_PATH (neither the shell's
 * launcher nor Wine's CreateProcess takes one, whatever the 8.3 names): for a folder that
 * long, the Windows folder's Temp is used instead, where the folder a user makes is that
 * user's alone (the system gives its creator, not the other users, rights inside it).
 * 1 on success, else 0 with GetLastError set. */
static int UserTemporaryFolder(wchar_t *folder)
{
    static const wchar_t *const variables[] = {L"TMP", L"TEMP", L"USERPROFILE"};
    wchar_t named[WIDE_PATH_CAPACITY];
    DWORD length = 0;
    for (size_t i = 0; i < sizeof variables / sizeof variables[0] && length == 0; i++) {
        length = GetEnvironmentVariableW(variables[i], named, WIDE_PATH_CAPACITY);
        if (length >= WIDE_PATH_CAPACITY) length = 0;
    }
    if (length == 0) {
        length = GetWindowsDirectoryW(named, WIDE_PATH_CAPACITY);
        if (length == 0 || length >= WIDE_PATH_CAPACITY) return 0;
    }
    length = GetFullPathNameW(named, WIDE_PATH_CAPACITY - 1, folder, NULL);
    if (length == 0) return 0;
    if (length >= WIDE_PATH_CAPACITY - 1) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (!IsSeparator(folder[length - 1])) wcscpy(folder + length++, L"\\");
    if (length + TEMPORARY_NAMES_ROOM < MAX_PATH) return 1;
    wchar_t system[MAX_PATH + 8];
    length = GetWindowsDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    wcscat(system, IsSeparator(system[length - 1]) ? L"Temp\\" : L"\\Temp\\");
    DWORD kind = GetFileAttributesW(system);
    if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY))
        wcscpy(folder, system);
    return 1;
}

int UPD_MakePrivateFolder(char *path, int capacity)
{
    /* The user's temporary folder belongs to the user; a name that someone already took is
     * never reused, another one is tried. It lies under the user's profile, so its name is
     * the user's: asked for in UTF-16, since it need not fit the ANSI code page. */
    static unsigned counter = 0;
    wchar_t wideBase[WIDE_PATH_CAPACITY];
    if (!UserTemporaryFolder(wideBase)) return 0;
    char base[WIDE_PATH_CAPACITY * 3];
    if (!Utf8Text(wideBase, base, sizeof base)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    for (int attempt = 0; attempt < PRIVATE_FOLDER_ATTEMPTS; attempt++) {
        int written = snprintf(path, (size_t)capacity, "%s%s%lu-%u-%08lx", base,
                               UPD_PRIVATE_FOLDER_PREFIX,
                               (unsigned long)GetCurrentProcessId(), counter++,
                               (unsigned long)(now.LowPart ^ GetTickCount()));
        if (written < 0 || written >= capacity) {
            path[0] = '\0';
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        wchar_t wide[WIDE_PATH_CAPACITY];
        if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) break;
        if (CreateDirectoryW(wide, NULL)) return 1;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    path[0] = '\0';
    return 0;
}

/* Removes everything inside folder (in the system's form), depth first; links and
 * junctions are removed, not entered. */
static void RemoveContents(const wchar_t *folder)
{
    size_t length = wcslen(folder);
    if (length + 3 >= WIDE_PATH_CAPACITY) return;
    wchar_t path[WIDE_PATH_CAPACITY];
    wcscpy(path, folder);
    wcscpy(path + length, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        if (length + 1 + wcslen(found.cFileName) >= WIDE_PATH_CAPACITY) continue;
        wcscpy(path + length + 1, found.cFileName);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(path, found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            DeleteFileW(path);
            continue;
        }
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveContents(path);
        RemoveDirectoryW(path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

int SYS_RemoveFolderTree(const char *folder)
{
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(folder, wide, WIDE_PATH_CAPACITY)) return 0;
    RemoveContents(wide);
    if (RemoveDirectoryW(wide)) return 1;
    DWORD failure = GetLastError();
    if (GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES) {
        DWORD missing = GetLastError();
        if (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) return 1;
    }
    SetLastError(failure);
    return 0;
}

int UPD_ReplaceFile(const char *source, const char *target)
{
    wchar_t from[WIDE_PATH_CAPACITY], to[WIDE_PATH_CAPACITY];
    return UPD_WidePath(source, from, WIDE_PATH_CAPACITY) &&
           UPD_WidePath(target, to, WIDE_PATH_CAPACITY) &&
           MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

long SYS_ProcessId(void) { return (long)_getpid(); }

int SYS_ProcessEnded(long pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    if (process == NULL) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD status = 0;
    int ended = GetExitCodeProcess(process, &status) && status != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

void SYS_ListFolder(const char *folder, void (*visit)(const char *name, void *context),
                    void *context)
{
    char pattern[WIDE_PATH_CAPACITY];
    UPD_FormatString(pattern, sizeof pattern, "%s/*", folder);
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(pattern, wide, WIDE_PATH_CAPACITY)) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        /* A name with no UTF-8 form (an unpaired surrogate) is none the updater made. */
        char name[MAX_PATH * 3];
        if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, found.cFileName, -1, name,
                                sizeof name, NULL, NULL) > 0)
            visit(name, context);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

int SYS_RemoveIfUnheld(const char *path)
{
    /* Unshared: the open fails while a run holds the partial; the file goes at the close. */
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) return 0;
    HANDLE handle = CreateFileW(wide, DELETE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(handle);
    return 1;
}

FILE *SYS_CreateNewFile(const char *path, const char *target, int *taken)
{
    (void)target; /* Windows files carry no permission bits to keep */
    /* Not inherited: an installer started later must not hold the file open. */
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) {
        *taken = 0;
        return NULL;
    }
    int fd = _wopen(wide, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *taken = errno == EEXIST;
        return NULL;
    }
    *taken = 0;
    FILE *file = _fdopen(fd, "wb");
    if (file == NULL) {
        _close(fd);
        DeleteFileW(wide);
    }
    return file;
}

int SYS_SyncFile(FILE *file)
{
    return FlushFileBuffers((HANDLE)_get_osfhandle(_fileno(file))) != 0;
}

int UPD_StartWriteBack(FILE *file, long long from, long long length)
{
    /* The cache manager's lazy writer already writes a file's pages behind it; forcing them
     * out here (FlushFileBuffers) would wait for the disk, the very cost to be avoided. */
    if (from < 0 || length < 0) return 0;
    HANDLE handle = (HANDLE)_get_osfhandle(_fileno(file));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

static unsigned __stdcall RunThread(void *start)
{
    ThreadStart *begun = (ThreadStart *)start;
    begun->run(begun->argument);
    return 0;
}

int SYS_StartThread(ThreadStart *start)
{
    start->system = (void *)_beginthreadex(NULL, 0, RunThread, start, 0, NULL);
    return start->system != NULL;
}

void SYS_JoinThread(ThreadStart *start)
{
    WaitForSingleObject((HANDLE)start->system, INFINITE);
    CloseHandle((HANDLE)start->system);
}

/* Ends the run on Ctrl-C, Ctrl-Break and the console's close, unless interrupts are deferred. */
static BOOL WINAPI OnConsoleEvent(DWORD event)
{
    (void)event;
    if (UPD_NoteInterrupt()) return TRUE;
    ExitProcess(130);
}

void UPD_CatchInterrupts(void) { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

/* Opens path as a partial may be opened: never through a link, and only a regular file of
 * one name. Anything else in its place (a symbolic link or junction, a hard link to a file
 * elsewhere, a device) is removed, not written through, and a new file is made. Not shared:
 * another run cannot open it while this one writes it. */
FILE *SYS_OpenLocked(const char *path, const char *target)
{
    (void)target; /* Windows files carry no permission bits to keep */
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) return NULL;
    for (int tries = 0; tries < 2; tries++) {
        HANDLE handle =
            CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        if (handle == INVALID_HANDLE_VALUE) return NULL;
        BY_HANDLE_FILE_INFORMATION facts;
        int own = GetFileType(handle) == FILE_TYPE_DISK &&
                  GetFileInformationByHandle(handle, &facts) &&
                  !(facts.dwFileAttributes &
                    (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                  facts.nNumberOfLinks == 1;
        if (own) return StreamOfHandle(handle, _O_RDWR | _O_BINARY | _O_NOINHERIT, "r+b");
        CloseHandle(handle);
        DeleteFileW(wide); /* a link goes, never what it points at */
    }
    return NULL;
}

int SYS_SetFileLength(FILE *file, long long length)
{
    return _chsize_s(_fileno(file), length) == 0;
}

int SYS_SeekTo(FILE *file, long long offset) { return _fseeki64(file, offset, SEEK_SET) == 0; }

int SYS_ReadKey(void)
{
    /* A console gets the unbuffered, unechoed key read. Anything else (a pipe, a file, the
     * NUL device of a scheduled run) gives one raw byte, and "no key" at its end. */
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (input != NULL && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode))
        return _getch() & 0xFF;

    unsigned char key;
    DWORD got = 0;
    if (input == NULL || input == INVALID_HANDLE_VALUE ||
        !ReadFile(input, &key, 1, &got, NULL) || got != 1)
        return -1;
    return key;
}

void UPD_DiscardTypedKeys(void)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (input != NULL && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode))
        FlushConsoleInputBuffer(input);
}

int SYS_OutputIsTerminal(void)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    return output != NULL && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode);
}

int SYS_TerminalColumns(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

char **UPD_Utf8Arguments(int argc, char **argv)
{
    enum { ARGUMENTS_CAPACITY = 64, TEXT_CAPACITY = 32768 };
    static char *arguments[ARGUMENTS_CAPACITY + 1];
    static char texts[TEXT_CAPACITY];
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == NULL) return argv;
    int used = 0, converted = count == argc && count <= ARGUMENTS_CAPACITY;
    for (int i = 0; converted && i < count; i++) {
        int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, texts + used,
                                         TEXT_CAPACITY - used, NULL, NULL);
        converted = length > 0;
        arguments[i] = texts + used;
        used += length;
    }
    LocalFree(wide);
    if (!converted) return argv;
    arguments[count] = NULL;
    return arguments;
}

int UPD_WriteFoundDiskFull(void)
{
    DWORD error = GetLastError();
    return errno == ENOSPC || error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

void UPD_WriteOutput(const char *text)
{
    /* The C run-time would hand a console the bytes in its ANSI code page, and print a
     * user's folder in Cyrillic or Chinese as question marks: a console gets UTF-16.
     * Anything else (a pipe, a file) gets the bytes unchanged, in text mode as before. The
     * system's last error is kept: a failure is often printed before its cause is. */
    DWORD failure = GetLastError();
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    wchar_t wide[UPD_PRINT_CAPACITY];
    if (output != NULL && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode) &&
        WideText(text, wide, UPD_PRINT_CAPACITY)) {
        fflush(stdout); /* what the run-time still holds goes first */
        DWORD written;
        WriteConsoleW(output, wide, (DWORD)wcslen(wide), &written, NULL);
    } else {
        fputs(text, stdout);
        fflush(stdout);
    }
    SetLastError(failure);
}

int SYS_SoleConsoleOwner(void)
{
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

/* Maps the open file handle (size bytes) for reading or writing into map. The handle is the
 * map's from then on; on failure it is closed, map stays all zero and GetLastError holds the
 * cause. An empty file keeps its handle but has no mapping: Windows maps no empty file. */
static int MapHandle(HANDLE handle, long long size, int writable, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    if ((unsigned long long)size > (unsigned long long)SIZE_MAX) {
        CloseHandle(handle);
        SetLastError(ERROR_FILE_TOO_LARGE);
        return 0;
    }
    HANDLE mapping = NULL;
    void *data = NULL;
    if (size > 0) {
        /* For writing, the mapping's size extends the file to size bytes, all allocated. */
        mapping = CreateFileMappingA(handle, NULL, writable ? PAGE_READWRITE : PAGE_READONLY,
                                     (DWORD)((unsigned long long)size >> 32),
                                     (DWORD)((unsigned long long)size & 0xFFFFFFFFu), NULL);
        if (mapping != NULL)
            data = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                                 (SIZE_T)size);
        if (data == NULL) {
            DWORD failure = GetLastError();
            if (mapping != NULL) CloseHandle(mapping);
            CloseHandle(handle);
            SetLastError(failure);
            return 0;
        }
    }
    map->data = (unsigned char *)data;
    map->size = size;
    map->writable = writable;
    map->file = handle;
    map->mapping = mapping;
    return 1;
}

int UPD_MapFileRead(const char *path, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    /* Shared for reading only: nobody may change the file while it is mapped. */
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) return 0;
    HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        DWORD failure = GetLastError();
        CloseHandle(handle);
        SetLastError(failure);
        return 0;
    }
    return MapHandle(handle, (long long)size.QuadPart, 0, map);
}

int UPD_MapFileWrite(const char *path, long long size, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    if (size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* Opened (created when missing) and cut to nothing in place; not shared while mapped. */
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) return 0;
    HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    if (!SetEndOfFile(handle)) {
        DWORD failure = GetLastError();
        CloseHandle(handle);
        SetLastError(failure);
        return 0;
    }
    return MapHandle(handle, size, 1, map);
}

int UPD_FlushMappedFile(MappedFile *map)
{
    if (!map->writable || map->file == NULL) return 1;
    if (map->data != NULL && !FlushViewOfFile(map->data, 0)) return 0;
    return FlushFileBuffers((HANDLE)map->file) != 0;
}

void UPD_UnmapFile(MappedFile *map)
{
    if (map->data != NULL) UnmapViewOfFile(map->data);
    if (map->mapping != NULL) CloseHandle((HANDLE)map->mapping);
    if (map->file != NULL) CloseHandle((HANDLE)map->file);
    memset(map, 0, sizeof *map);
}

int UPD_IsSameFile(const char *first, const char *second)
{
    /* Opened for no access at all, so that a file open elsewhere without sharing still
     * answers; the volume and the file index identify it. */
    BY_HANDLE_FILE_INFORMATION info[2];
    const char *paths[2] = {first, second};
    for (int i = 0; i < 2; i++) {
        wchar_t wide[WIDE_PATH_CAPACITY];
        if (!UPD_WidePath(paths[i], wide, WIDE_PATH_CAPACITY)) return 0;
        HANDLE handle = CreateFileW(wide, 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (handle == INVALID_HANDLE_VALUE) return 0;
        BOOL known = GetFileInformationByHandle(handle, &info[i]);
        CloseHandle(handle);
        if (!known) return 0;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}

int UPD_MapOpenFileRead(FILE *file, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    int fd = _fileno(file);
    HANDLE open = fd >= 0 ? (HANDLE)_get_osfhandle(fd) : INVALID_HANDLE_VALUE;
    long long size = fd >= 0 ? _filelengthi64(fd) : -1;
    if (open == INVALID_HANDLE_VALUE || size < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    /* A handle of the map's own, with the file's access, closed by UPD_UnmapFile. */
    HANDLE handle;
    if (!DuplicateHandle(GetCurrentProcess(), open, GetCurrentProcess(), &handle, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return 0;
    return MapHandle(handle, size, 0, map);
}

long long UPD_FreeDiskSpace(const char *folder)
{
    ULARGE_INTEGER available;
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(folder, wide, WIDE_PATH_CAPACITY) ||
        !GetDiskFreeSpaceExW(wide, &available, NULL, NULL))
        return -1;
    return (long long)available.QuadPart;
}

long long UPD_FileSize(const char *path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY) ||
        !GetFileAttributesExW(wide, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return -1;
    return (long long)data.nFileSizeHigh << 32 | data.nFileSizeLow;
}

/* A system time (100 ns steps since 1601-01-01 UTC) in ns since 1970-01-01 UTC. */
static long long NanosecondsSince1970(unsigned long long ticks)
{
    const unsigned long long k1601To1970 = 116444736000000000ULL; /* 100 ns steps */
    return ((long long)ticks - (long long)k1601To1970) * 100;
}

int UPD_FileFacts(const char *path, FileFacts *facts)
{
    memset(facts, 0, sizeof *facts);
    /* Opened to read its attributes only, shared every way, so that a file open elsewhere
     * still answers. */
    wchar_t wide[WIDE_PATH_CAPACITY];
    if (!UPD_WidePath(path, wide, WIDE_PATH_CAPACITY)) return 0;
    HANDLE handle = CreateFileW(wide, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    BOOL known = GetFileInformationByHandle(handle, &info) &&
                 GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(handle);
    if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
    facts->size = (long long)((unsigned long long)info.nFileSizeHigh << 32 | info.nFileSizeLow);
    facts->modified = NanosecondsSince1970((unsigned long long)basic.LastWriteTime.QuadPart);
    facts->changed = NanosecondsSince1970((unsigned long long)basic.ChangeTime.QuadPart);
    facts->identity = (unsigned long long)info.nFileIndexHigh << 32 | info.nFileIndexLow;
    facts->volume = info.dwVolumeSerialNumber;
    return 1;
}

long long UPD_WallClockNanoseconds(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return NanosecondsSince1970((unsigned long long)now.dwHighDateTime << 32 | now.dwLowDateTime);
}

/* SHA-256 through CNG (BCrypt), which picks the processor's SHA instructions. Each hash opens
 * the algorithm for itself, so that hashes on different threads share nothing. */
struct UPD_Sha256 {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE handle;
};

UPD_Sha256 *UPD_Sha256Begin(void)
{
    UPD_Sha256 *hash = (UPD_Sha256 *)malloc(sizeof *hash);
    if (hash == NULL) return NULL;
    hash->algorithm = NULL;
    hash->handle = NULL;
    /* CNG keeps the hash object itself when given no buffer for it (Windows 7 and later). */
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&hash->algorithm, BCRYPT_SHA256_ALGORITHM,
                                                    NULL, 0)) ||
        !BCRYPT_SUCCESS(BCryptCreateHash(hash->algorithm, &hash->handle, NULL, 0, NULL, 0, 0))) {
        if (hash->algorithm != NULL) BCryptCloseAlgorithmProvider(hash->algorithm, 0);
        free(hash);
        return NULL;
    }
    return hash;
}

void UPD_Sha256Add(UPD_Sha256 *hash, const void *bytes, size_t length)
{
    if (hash == NULL) return;
    const unsigned char *next = (const unsigned char *)bytes;
    while (length > 0) {
        /* CNG takes at most a ULONG of bytes at a time. */
        ULONG piece = length > 0x40000000u ? 0x40000000u : (ULONG)length;
        BCryptHashData(hash->handle, (PUCHAR)next, piece, 0);
        next += piece;
        length -= piece;
    }
}

void UPD_Sha256End(UPD_Sha256 *hash, unsigned char *digest)
{
    if (hash == NULL) return;
    unsigned char result[32] = {0};
    BCryptFinishHash(hash->handle, result, sizeof result, 0);
    if (digest != NULL) memcpy(digest, result, sizeof result);
    BCryptDestroyHash(hash->handle);
    BCryptCloseAlgorithmProvider(hash->algorithm, 0);
    free(hash);
}

/* Writes the system's UTF-16 text wide (NULL = none) as UTF-8 into text, capacity bytes;
 * "" for none, or for a text that does not fit. */
static void ProxySettingText(const wchar_t *wide, char *text, int capacity)
{
    if (capacity <= 0) return;
    text[0] = '\0';
    if (wide != NULL && WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, capacity, NULL, NULL) == 0)
        text[0] = '\0';
}

/* Asks the automatic configuration script at script (through WinHTTP, which fetches and runs
 * it) for the proxy of address. 1 when it answered, its answer then in answer (lpszProxy NULL
 * when it says to go directly; the caller frees both texts with GlobalFree), else 0. */
static int AskProxyScript(const wchar_t *script, const char *address, WINHTTP_PROXY_INFO *answer)
{
    wchar_t url[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, address, -1, url, (int)(sizeof url / sizeof url[0])) == 0)
        return 0;
    HINTERNET session = WinHttpOpen(L"qv_upd", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == NULL) return 0;
    WINHTTP_AUTOPROXY_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script;
    options.fAutoLogonIfChallenged = TRUE;
    memset(answer, 0, sizeof *answer);
    int answered = WinHttpGetProxyForUrl(session, url, &options, answer) != 0;
    WinHttpCloseHandle(session);
    return answered;
}

int UPD_SystemProxy(const char *address, char *servers, int serversCapacity, char *bypass,
                    int bypassCapacity)
{
    ProxySettingText(NULL, servers, serversCapacity);
    ProxySettingText(NULL, bypass, bypassCapacity);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings;
    memset(&settings, 0, sizeof settings);
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return 0;
    const wchar_t *proxy = settings.lpszProxy, *direct = settings.lpszProxyBypass;
    WINHTTP_PROXY_INFO scripted;
    memset(&scripted, 0, sizeof scripted);
    if (settings.lpszAutoConfigUrl != NULL &&
        AskProxyScript(settings.lpszAutoConfigUrl, address, &scripted)) {
        proxy = scripted.lpszProxy;
        direct = scripted.lpszProxyBypass;
    }
    ProxySettingText(proxy, servers, serversCapacity);
    ProxySettingText(direct, bypass, bypassCapacity);
    GlobalFree(settings.lpszProxy);
    GlobalFree(settings.lpszProxyBypass);
    GlobalFree(settings.lpszAutoConfigUrl);
    GlobalFree(scripted.lpszProxy);
    GlobalFree(scripted.lpszProxyBypass);
    return serversCapacity > 0 && servers[0] != '\0';
}

int UPD_ReadSecretLine(int descriptor, const char *prompt, char *line, int capacity)
{
    int length = 0, ended = 0, fits = 1;
    if (descriptor < 0) {
        /* The console's keys, unechoed; Enter ends the line, Backspace takes a byte back. */
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode;
        if (input == NULL || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode))
            return 0;
        UPD_Print("%s", prompt);
        for (;;) {
            int key = _getch();
            if (key == '\r' || key == '\n') {
                ended = 1;
                break;
            }
            if (key == 3 || key == EOF) break; /* Ctrl-C */
            if (key == '\b') {
                if (length > 0) length--;
                continue;
            }
            if (length + 1 >= capacity) fits = 0;
            else line[length++] = (char)key;
        }
        line[length] = '\0';
        UPD_Print("\n");
        return fits && ended;
    }
    unsigned char byte;
    while (_read(descriptor, &byte, 1) == 1) {
        if (byte == '\n') {
            ended = 1;
            break;
        }
        if (length + 1 >= capacity) fits = 0;
        else line[length++] = (char)byte;
    }
    line[length] = '\0';
    return fits && (ended || length > 0);
}
