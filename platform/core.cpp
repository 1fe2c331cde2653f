/* core.cpp: the platform services whose logic is the same on every system, written once over
 * the small SYS_ primitives of posix.cpp and win32.cpp, and the hooks that tests set. */
#include "platform/core.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "base/console.h"
#include "platform/platform.h"
#include "platform/tempname.h"

enum {
    TEMP_NAME_ATTEMPTS = 100, /* names tried before a temporary file is given up */
    PATH_CAPACITY = 1024,     /* a folder or file name of a temporary file's target */
    SYSTEM_ERROR_CAPACITY = 512 /* bytes of the system's text for one error */
};

/* ---- Test seams ---------------------------------------------------------------------- */

UPD_PlatformHooks upd_platformHooks = {};

/* The hook when a test set one, else the system's own service. */
#define UPD_SERVICE(name) \
    (upd_platformHooks.name != NULL ? upd_platformHooks.name : upd_platformSystem.name)

/* ---- Sockets ------------------------------------------------------------------------- */

void UPD_InitSockets(void)
{
    SYS_StartSockets();
    UPD_AtShutdown(UPD_ShutdownSockets);
    UPD_DebugPrint("[I] Winsock Initialized\n");
}

/* ---- Clock and sleeping -------------------------------------------------------------- */

/* The base is the first reading rounded down to a multiple of 65536, so the first result is
 * below 65536. The unsigned difference stays right across a 32-bit clock's wrap: only its low
 * 32 bits reach the int. */
static int SystemMilliseconds(void)
{
    static unsigned long long base;
    static int baseSet = 0;
    unsigned long long now = SYS_MonotonicMilliseconds();
    if (!baseSet) {
        base = now & ~0xFFFFull;
        baseSet = 1;
    }
    return (int)(unsigned)(now - base);
}

int UPD_Milliseconds(void) { return UPD_SERVICE(milliseconds)(); }

void UPD_Sleep(int ms)
{
    if (ms <= 0) return;
    UPD_SERVICE(sleep)(ms);
}

/* ---- Programs ------------------------------------------------------------------------ */

int UPD_RunProgram(const char *program, const char *parameters, int wait)
{
    return UPD_SERVICE(runProgram)(program, parameters != NULL ? parameters : "", wait);
}

int UPD_RunOpenedProgram(FILE *opened, const char *program, const char *parameters, int wait)
{
    if (upd_platformHooks.beforeRunOpened != NULL) upd_platformHooks.beforeRunOpened(program);
    return UPD_SERVICE(runOpenedProgram)(opened, program, parameters != NULL ? parameters : "",
                                         wait);
}

int UPD_OpenInBrowser(const char *address) { return UPD_SERVICE(openInBrowser)(address); }

/* ---- Files and errors ---------------------------------------------------------------- */

int UPD_DeleteFile(const char *path) { return UPD_SERVICE(deleteFile)(path); }

void UPD_PrintSystemError(void)
{
    char text[SYSTEM_ERROR_CAPACITY];
    SYS_ErrorText(SYS_LastError(), text, sizeof text);
    UPD_Print("Error: %s'\n", text);
}

void UPD_SystemErrorText(char *text, int capacity)
{
    unsigned long code = SYS_LastError();
    SYS_ErrorText(code, text, capacity);
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' '))
        text[--length] = '\0';
    if (length == 0) UPD_FormatString(text, capacity, "system error %lu", code);
}

static int SystemRemovePrivateFolder(const char *folder)
{
    if (!UPD_NamesPrivateFolder(folder)) {
        SYS_FailInvalidName();
        return 0;
    }
    return SYS_RemoveFolderTree(folder);
}

int UPD_RemovePrivateFolder(const char *folder)
{
    return UPD_SERVICE(removePrivateFolder)(folder);
}

/* ---- Temporary and partial files ----------------------------------------------------- */

/* What the sweep of one folder looks for: temporary files of base, left by other processes. */
struct Sweep {
    const char *folder; /* the folder listed */
    const char *base;   /* the target's file name; NULL = any target's */
    long self;          /* this process: its own files are never swept */
};

static void SweepEntry(const char *name, void *context)
{
    const Sweep *sweep = (const Sweep *)context;
    long pid = 0;
    char base[PATH_CAPACITY];
    if (sweep->base != NULL) UPD_FormatString(base, sizeof base, "%s", sweep->base);
    else if (!UPD_TempNameBase(name, base, sizeof base)) return;
    if (!UPD_ParseTempName(name, base, sweep->self, &pid)) return;
    if (!SYS_ProcessEnded(pid)) return;
    char path[PATH_CAPACITY * 2];
    UPD_FormatString(path, sizeof path, "%s/%s", sweep->folder, name);
    SYS_DeleteFile(path);
}

/* Removes "NAME.PID-N.qvtmp" files beside target whose process PID no longer exists: what a
 * run that was killed half way left behind, possibly gigabytes. Files of live runs stay. */
static void SweepStaleTemporaries(const char *target)
{
    char folder[PATH_CAPACITY];
    Sweep sweep;
    sweep.base = UPD_SplitTempTarget(target, SYS_PATH_SEPARATORS, folder, sizeof folder);
    sweep.folder = folder;
    sweep.self = SYS_ProcessId();
    SYS_ListFolder(folder, SweepEntry, &sweep);
}

void UPD_SweepStaleTemporaries(const char *folder)
{
    Sweep sweep;
    sweep.base = NULL;
    sweep.folder = folder;
    sweep.self = SYS_ProcessId();
    SYS_ListFolder(folder, SweepEntry, &sweep);
}

/* What UPD_ListFolder passes on: the caller's visit, without "." and "..". */
struct Listing {
    void (*visit)(const char *name, void *context);
    void *context;
};

static void ListEntry(const char *name, void *context)
{
    const Listing *listing = (const Listing *)context;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return;
    listing->visit(name, listing->context);
}

void UPD_ListFolder(const char *folder, void (*visit)(const char *name, void *context),
                    void *context)
{
    Listing listing = {visit, context};
    SYS_ListFolder(folder, ListEntry, &listing);
}

int UPD_RemoveUnheldPartial(const char *path)
{
    if (!SYS_RemoveIfUnheld(path)) return 0;
    char meta[PATH_CAPACITY + 8];
    UPD_FormatString(meta, sizeof meta, "%s.meta", path);
    SYS_DeleteFile(meta);
    return 1;
}

FILE *UPD_CreateTempBeside(const char *target, char *tempPath, int capacity)
{
    static unsigned counter = 0;
    SweepStaleTemporaries(target);
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; attempt++) {
        if (!UPD_FormatTempName(tempPath, capacity, target, SYS_ProcessId(), counter++)) {
            errno = ENAMETOOLONG;
            return NULL;
        }
        /* A name another process took is skipped for the next. */
        int taken = 0;
        FILE *file = SYS_CreateNewFile(tempPath, target, &taken);
        if (file != NULL) return file;
        if (!taken) break;
    }
    tempPath[0] = '\0';
    return NULL;
}

FILE *UPD_OpenPartial(const char *path, const char *target)
{
    /* A resumed download writes no temporary file, but killed runs may have left theirs. */
    SweepStaleTemporaries(target);
    return SYS_OpenLocked(path, target);
}

int UPD_CloseSynced(FILE *file)
{
    int ok = fflush(file) == 0;
    if (ok && !SYS_SyncFile(file)) ok = 0;
    if (fclose(file) != 0) ok = 0;
    return ok;
}

int UPD_TruncateFile(FILE *file, long long length)
{
    if (fflush(file) != 0 || !SYS_SetFileLength(file, length)) return 0;
    return SYS_SeekTo(file, length);
}

/* ---- Threads ------------------------------------------------------------------------- */

void *UPD_StartThread(void (*run)(void *argument), void *argument)
{
    ThreadStart *start = (ThreadStart *)calloc(1, sizeof *start);
    if (start == NULL) return NULL;
    start->run = run;
    start->argument = argument;
    if (!SYS_StartThread(start)) {
        free(start);
        return NULL;
    }
    return start;
}

void UPD_JoinThread(void *handle)
{
    ThreadStart *start = (ThreadStart *)handle;
    SYS_JoinThread(start);
    free(start);
}

/* ---- Interrupts and keys ------------------------------------------------------------- */

/* Noted instead of ending the run while deferred: a download in progress ends itself,
 * keeping what it fetched. */
static volatile sig_atomic_t interruptsDeferred = 0;
static volatile sig_atomic_t interruptNoted = 0;

int UPD_NoteInterrupt(void)
{
    if (!interruptsDeferred) return 0;
    interruptNoted = 1;
    return 1;
}

void UPD_DeferInterrupts(int defer) { interruptsDeferred = defer ? 1 : 0; }

int UPD_Interrupted(void) { return interruptNoted ? 1 : 0; }

int UPD_ReadKey(void) { return UPD_SERVICE(readKey)(); }

int UPD_SoleConsoleOwner(void) { return UPD_SERVICE(soleConsoleOwner)(); }

int UPD_OutputIsTerminal(void) { return UPD_SERVICE(outputIsTerminal)(); }

int UPD_TerminalColumns(void) { return UPD_SERVICE(terminalColumns)(); }

/* ---- The system's own services, for hooks that hand a call on ------------------------ */

const UPD_PlatformHooks upd_platformSystem = {
    SystemMilliseconds,
    SYS_Sleep,
    SYS_RunProgram,
    SYS_RunOpenedProgram,
    NULL, /* beforeRunOpened: the system watches nothing */
    SYS_OpenInBrowser,
    SYS_DeleteFile,
    SystemRemovePrivateFolder,
    SYS_ReadKey,
    SYS_SoleConsoleOwner,
    SYS_OutputIsTerminal,
    SYS_TerminalColumns,
};
