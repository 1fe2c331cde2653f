/* platform.h: the operating-system services the updater uses, behind one interface.
 * core.cpp holds what every system shares; posix.cpp and win32.cpp hold the system calls. */
/* Results: a service that succeeds or fails, or answers yes or no, returns 1 or 0; the three
 * that start programs (UPD_RunProgram, UPD_RunOpenedProgram, UPD_OpenInBrowser) return 0 when
 * it started and -1 when not, as the system's own calls do. */
#ifndef QV_PLATFORM_H
#define QV_PLATFORM_H

#include <stddef.h>
#include <stdio.h>

/* Name of the running system for the banner and the help text: "Windows" on Windows,
 * the system name from uname() on POSIX ("Linux"). Static text, never NULL. */
const char *UPD_PlatformName(void);

/* Starts the socket layer beneath the HTTP library (Windows: WSAStartup for version 1.1) and
 * registers its release with UPD_AtShutdown. Prints "[I] Winsock Initialized\n" under -debug;
 * a failure prints its code and ends the run through UPD_ExitWithKeypress. */
void UPD_InitSockets(void);

/* Releases the socket layer (Windows: WSACleanup); harmless when it was never started. */
void UPD_ShutdownSockets(void);

/* Milliseconds since a base fixed at the first call (that reading rounded down to a multiple
 * of 65536); below 65536 on the first call, grows steadily for the run (Windows: timeGetTime). */
int UPD_Milliseconds(void);

/* Sleeps ms milliseconds; a negative or zero duration returns at once. */
void UPD_Sleep(int ms);

/* 1 when the system is Windows Vista or later (programs then start elevated), else 0; on
 * Windows it prints the system family found with UPD_DebugPrint on every call. Always 0 on
 * POSIX, which has no elevation. */
int UPD_IsVistaOrLater(void);

/* Starts program (a path, never searched for on PATH, never run through a command
 * interpreter on POSIX) with parameters split at spaces ("" gives no argument), in the
 * current folder. With wait non-zero, returns only after it ended. Returns 0 when it started,
 * -1 when it could not (UPD_SystemErrorText then says why). POSIX: every signal at its
 * default, none blocked, no descriptor but the standard three. Windows: ShellExecuteExA on
 * the full path with the current folder as its working folder, verb "runas" (an elevation
 * prompt) on Vista and later, else "open", never with an error dialog. */
int UPD_RunProgram(const char *program, const char *parameters, int wait);

/* Opens program for reading so that the file checked is the file started: keep it open from
 * the check to UPD_RunOpenedProgram. On Windows no one may write or delete it meanwhile.
 * Returns the open file (caller closes it after the run), or NULL. */
FILE *UPD_OpenProgram(const char *program);

/* As UPD_RunProgram, but starts the file opened by UPD_OpenProgram: on POSIX the open
 * descriptor itself (fexecve; for a script it stays open, the one descriptor beyond the
 * standard three, because the interpreter reads the script through /dev/fd/N), on Windows
 * its path, which the open file keeps locked, so a file swapped in at the path never runs. */
int UPD_RunOpenedProgram(FILE *opened, const char *program, const char *parameters, int wait);

/* Hands a web address to the system's browser without waiting for it: xdg-open from PATH on
 * POSIX, started as cleanly as UPD_RunProgram's programs; on Windows the system's rundll32.exe
 * with "url.dll,FileProtocolHandler ADDRESS", always with the verb "open", never elevated.
 * Returns 0 when the handler was started, else -1. */
int UPD_OpenInBrowser(const char *address);

/* Opens the file at path (UTF-8) as fopen does, with fopen's modes ("rb", "wb", "r+b", ...):
 * fopen on POSIX; on Windows _wfopen on the path in UTF-16, in "\\?\" form where it is
 * long (UPD_WidePath), since the C run-time's fopen reads a path in the ANSI code page and
 * stops at MAX_PATH. NULL when it cannot be opened (errno holds the cause). */
FILE *UPD_OpenFile(const char *path, const char *mode);

/* Deletes a file. 1 when the file was deleted, 0 when it was not (errno or GetLastError
 * then holds the cause for UPD_PrintSystemError). */
int UPD_DeleteFile(const char *path);

/* Creates a folder (mode 0755 on POSIX, _mkdir on Windows); an existing folder is fine, the
 * result is ignored. */
void UPD_MakeDirectory(const char *path);

/* Prints "Error: %s'\n" with the system's text for the last failed call: strerror(errno) on
 * POSIX; on Windows FormatMessageA's text for GetLastError(), which ends in its own line end
 * (so "'" starts the next line), or "" when the system has none. */
void UPD_PrintSystemError(void);

/* Writes the system's text for the last failed call (as UPD_PrintSystemError would print
 * it, without its line end) into text, capacity bytes. */
void UPD_SystemErrorText(char *text, int capacity);

/* Creates a new folder that only this user can write, for a file that must not lie where
 * others could change it or plant files beside it: POSIX mkdtemp "qv_upd.XXXXXX" under
 * $TMPDIR (when absolute) or /tmp, mode 0700; Windows a folder of a new name under the user's
 * temporary folder. Writes its path into path (capacity bytes). 1 on success, 0 on failure
 * (errno or GetLastError then holds the cause). */
int UPD_MakePrivateFolder(char *path, int capacity);

/* Removes folder and everything in it, without following links. 1 when the folder is gone
 * (or was never there), 0 when something stayed (errno or GetLastError holds the cause). */
int UPD_RemovePrivateFolder(const char *folder);

/* Replaces target with source in one step: readers see the old file or the new one, never a
 * mix (rename on POSIX, then the folder is synced so the new name survives a power cut;
 * MoveFileExA, write-through, on Windows, where neither may be open). Returns 1 on success,
 * 0 on failure (target then untouched). */
int UPD_ReplaceFile(const char *source, const char *target);

/* Creates a new, empty temporary file beside target, named "TARGET.PID-N.qvtmp" from target,
 * this process and a counter (a name another process took is skipped for the next), so that
 * concurrent runs never share one; first removes such files of target left by runs that no
 * longer exist. On POSIX it gets target's permission bits, or 0666 less the umask when there
 * is no target. Writes its path into tempPath (capacity bytes) and returns it open for binary
 * writing, or NULL when it cannot be created. */
FILE *UPD_CreateTempBeside(const char *target, char *tempPath, int capacity);

/* Writes file's buffered data, makes it reach the disk (fsync; FlushFileBuffers on Windows)
 * and closes it. Returns 1 when all three succeeded, else 0; the file is closed either way. */
int UPD_CloseSynced(FILE *file);

/* Starts writing bytes from..from+length of file to the disk without waiting for them, so
 * that the sync that ends the file (UPD_CloseSynced) finds little left to write: Linux
 * sync_file_range(SYNC_FILE_RANGE_WRITE); elsewhere nothing, as the system writes behind by
 * itself (Windows' cache manager within about a second). Only bytes that reached the system
 * are written: what the stream still buffers is not. A hint that never changes the file or
 * its position. 1 when started or left to the system, 0 when refused (a negative from or
 * length, a file that is no disk file). */
int UPD_StartWriteBack(FILE *file, long long from, long long length);

/* A file written front to back starts the write-back of what it has handed to the system
 * each time this many bytes more have gone (8 MiB: a few tens of milliseconds of disk). */
enum { UPD_WRITE_BACK_STEP = 8 * 1024 * 1024 };

/* Starts run(argument) on a new thread. Returns its handle for UPD_JoinThread, or NULL when
 * no thread could be started (the caller then does the work itself). */
void *UPD_StartThread(void (*run)(void *argument), void *argument);

/* Waits until the thread of handle (from UPD_StartThread) has returned, and releases it. */
void UPD_JoinThread(void *handle);

/* Opens the resumable download path (creating it empty when missing) for reading and
 * writing, locked against other runs until it is closed (POSIX flock; Windows: not shared).
 * A new file gets target's permission bits (0666 less the umask when there is no target).
 * First removes the temporary files of target left by runs that no longer exist, as
 * UPD_CreateTempBeside does: a download resumed here writes none, but runs killed while
 * another held this file wrote theirs. Returns it, or NULL when it cannot be opened or
 * another run holds it. */
FILE *UPD_OpenPartial(const char *path, const char *target);

/* Removes from folder the temporary files "NAME.PID-N.qvtmp" of runs that no longer exist,
 * whatever their target (a run's own and live runs' stay). */
void UPD_SweepStaleTemporaries(const char *folder);

/* Calls visit(name, context) for every entry of folder but "." and ".."; nothing when the
 * folder cannot be read. */
void UPD_ListFolder(const char *folder, void (*visit)(const char *name, void *context),
                    void *context);

/* Removes the partial download at path, and its side file "PATH.meta", unless a run holds it
 * (UPD_OpenPartial); a link in its place goes without being followed. 1 when removed. */
int UPD_RemoveUnheldPartial(const char *path);

/* Cuts the open file to length bytes and leaves its position at the end. 1 on success. */
int UPD_TruncateFile(FILE *file, long long length);

/* From now on SIGINT and SIGTERM (Windows: the console's Ctrl-C, Ctrl-Break and close
 * events) end the run at once with status 130, the terminal restored; while interrupts are
 * deferred (UPD_DeferInterrupts(1)) they are only noted, for UPD_Interrupted. */
void UPD_CatchInterrupts(void);
void UPD_DeferInterrupts(int defer);

/* 1 once an interrupt was noted while interrupts were deferred, else 0. */
int UPD_Interrupted(void);

/* Waits for one key press without echo and returns its byte (0..255). Returns -1 ("no key")
 * at once when standard input is at its end or closed. A terminal is restored before return.
 * On Windows a console gives _getch; any other input (pipe, file, NUL) one raw byte. */
int UPD_ReadKey(void);

/* Drops the keys typed on a terminal (console) and not read yet, so that a key pressed while
 * a download ran does not answer the next prompt. Input that is no terminal (a pipe, a file)
 * is left as it is: its bytes are answers given on purpose. */
void UPD_DiscardTypedKeys(void);

/* The program's arguments as UTF-8: argv itself on POSIX; on Windows the command line read
 * again in UTF-16 (GetCommandLineW) and converted, since argv holds it in the ANSI code page,
 * which cannot spell every name. Returns argv when the two do not agree in count or a text
 * does not fit. The texts live until the process ends. */
char **UPD_Utf8Arguments(int argc, char **argv);

/* 1 when standard output is a terminal (a console window on Windows), else 0. */
int UPD_OutputIsTerminal(void);

/* The width in columns of the terminal (console window) standard output shows in; 0 when it
 * is none or its width is not known. */
int UPD_TerminalColumns(void);

/* Writes text (UTF-8) to standard output and flushes it. Bytes go out as they are, but to a
 * Windows console, which is handed the text in UTF-16 (WriteConsoleW) so that it shows
 * whatever its code page. */
void UPD_WriteOutput(const char *text);

/* 1 when this process is the only one attached to its console (Windows: GetConsoleProcessList):
 * it was started by a double-click, and its window closes as soon as the run ends. Always 0
 * on POSIX, where a terminal outlives the programs it runs. */
int UPD_SoleConsoleOwner(void);

/* A whole file mapped into memory; all zero when nothing is mapped. */
struct MappedFile {
    unsigned char *data; /* its first byte; NULL for an empty file */
    long long size;      /* bytes mapped, the file's length */
    int writable;        /* 1 when mapped for writing (UPD_MapFileWrite) */
    void *file;          /* Windows: the open file's HANDLE; NULL on POSIX (closed once mapped) */
    void *mapping;       /* Windows: the mapping object; NULL on POSIX and for empty files */
};

/* Maps the whole of path read-only, shared with the file: its pages are the file's own and
 * count as no private memory. An empty file gives data NULL and size 0. 1 on success, else
 * 0 (errno or GetLastError holds the cause) with map all zero. */
int UPD_MapFileRead(const char *path, MappedFile *map);

/* Creates path (or truncates it, keeping its permissions), gives it size bytes with the
 * disk space reserved, and maps it writable and shared, so that what is written into data
 * reaches the file. 1 on success, else 0 (cause as above) with map all zero. */
int UPD_MapFileWrite(const char *path, long long size, MappedFile *map);

/* Makes what was written into a writable mapping reach the disk (msync MS_SYNC; Windows:
 * FlushViewOfFile and FlushFileBuffers). 1 when it did, or for a read-only or empty map. */
int UPD_FlushMappedFile(MappedFile *map);

/* Unmaps and closes the file; map becomes all zero. Harmless on an all-zero map. */
void UPD_UnmapFile(MappedFile *map);

/* 1 when both paths name one existing file (the same file through another name, a link),
 * else 0 (also when either does not exist). */
int UPD_IsSameFile(const char *first, const char *second);

/* Maps the whole of the open file (open for reading; its buffered writes flushed) read-only,
 * as UPD_MapFileRead maps a path: its pages are the file's own and count as no private
 * memory. The file stays open and the caller's; the map holds a descriptor or handle of its
 * own, released by UPD_UnmapFile. 1 on success, else 0 (cause as above) with map all zero. */
int UPD_MapOpenFileRead(FILE *file, MappedFile *map);

/* Bytes this user may still write on the disk that holds folder (an existing folder; "." is
 * the current one): statvfs's f_bavail blocks on POSIX, GetDiskFreeSpaceExA's bytes available
 * to the caller on Windows (quotas counted). -1 when it cannot be told (errno or GetLastError
 * holds the cause). */
long long UPD_FreeDiskSpace(const char *folder);

/* 1 when the write (or close) that just failed failed because the disk is full: errno ENOSPC,
 * or on Windows the system's ERROR_DISK_FULL / ERROR_HANDLE_DISK_FULL, which the C run-time
 * does not always turn into ENOSPC. Ask right after the failure, before other calls. */
int UPD_WriteFoundDiskFull(void);

/* The size in bytes of the regular file at path (through links); -1 when there is none or it
 * cannot be told. */
long long UPD_FileSize(const char *path);

/* The proxy the user set for the system, for a request to address (a whole URL): Windows asks
 * WinHTTP for the user's Internet settings and, when they name an automatic configuration
 * script, that script's answer for address (a script that cannot be fetched or run leaves the
 * settings' own proxy). Writes the proxy list as the system gives it into servers ("HOST:PORT",
 * or per scheme "http=HOST:PORT;https=HOST:PORT", entries apart by ";" or blanks) and the
 * hosts to reach directly into bypass (";"-separated, "*" wildcards, "<local>"), UTF-8,
 * within their capacities; a text that does not fit is given as "". 1 when the system names a
 * proxy for address, else 0 with servers "" (and bypass of no use); POSIX: always 0, both ""
 * (its proxies are the environment's alone). */
int UPD_SystemProxy(const char *address, char *servers, int serversCapacity, char *bypass,
                    int bypassCapacity);

/* What the system says about a file: all of it changes when the file's bytes may have, so a
 * digest taken while the file had these facts still holds while they stay the same. */
struct FileFacts {
    long long size;              /* bytes */
    long long modified;          /* ns since 1970-01-01 UTC: last write of its bytes (POSIX
                                  * st_mtim; Windows LastWriteTime), which a program may set */
    long long changed;           /* ns since 1970-01-01 UTC: last change of its bytes or its
                                  * facts (POSIX st_ctim; Windows ChangeTime), which no program
                                  * can set back */
    unsigned long long identity; /* the file's number on its volume: inode; Windows file index */
    unsigned long long volume;   /* the volume that holds it: st_dev; Windows serial number */
};

/* Writes the facts of the regular file at path (through links) into facts: stat on POSIX,
 * GetFileInformationByHandle and GetFileInformationByHandleEx on Windows. 1 when told; 0 when
 * there is no such regular file or the system cannot say (facts then all zero). */
int UPD_FileFacts(const char *path, FileFacts *facts);

/* The system's calendar clock in ns since 1970-01-01 UTC, the scale of FileFacts' times
 * (POSIX CLOCK_REALTIME; Windows GetSystemTimeAsFileTime, in steps of about 16 ms). */
long long UPD_WallClockNanoseconds(void);

/* SHA-256, from the system's cryptography: OpenSSL's libcrypto (EVP) on POSIX, CNG (BCrypt)
 * on Windows; both use the processor's SHA instructions where it has them. One hash at a time
 * per UPD_Sha256; any number may run at once on different threads. */
struct UPD_Sha256;

/* Starts a hash. NULL when the system cannot (the caller treats it as a failed check). */
UPD_Sha256 *UPD_Sha256Begin(void);

/* Adds length bytes to hash. */
void UPD_Sha256Add(UPD_Sha256 *hash, const void *bytes, size_t length);

/* Ends hash, writes its 32 bytes into digest (may be NULL, to drop it) and releases it.
 * Harmless for NULL. */
void UPD_Sha256End(UPD_Sha256 *hash, unsigned char *digest);

/* Reads one line of a secret (a password) into line (capacity bytes, terminated), its line
 * feed not part of it, one byte at a time so that nothing after the line is taken: from
 * descriptor (a C run-time descriptor on Windows), or for -1 from the terminal, after
 * printing prompt, with echo off (POSIX: standard input when it is a terminal, restored
 * before return; Windows: the console, through _getch), then a line end. 1 when a line
 * (possibly empty) ended in a line feed, or at the input's end after some bytes; 0 when
 * nothing could be read, there is no terminal (nothing printed then), or the line does not
 * fit. */
int UPD_ReadSecretLine(int descriptor, const char *prompt, char *line, int capacity);

/* ---- Test seams ----------------------------------------------------------------------
 * Tests replace a few services with scripted ones through this table; the updater never sets
 * it. A NULL field (as every field starts) leaves its service to the system. Each service
 * consults its field first, on every system, with the arguments it was given (UPD_Sleep only
 * for a positive duration; the run services with parameters "" for NULL). */
struct UPD_PlatformHooks {
    /* Stand-ins, each for the service of its name with that service's contract; NULL = the
     * system's service. */
    int (*milliseconds)(void); /* UPD_Milliseconds: ms on the test's clock */
    void (*sleep)(int ms);     /* UPD_Sleep: ms > 0 */
    int (*runProgram)(const char *program, const char *parameters, int wait);
    int (*runOpenedProgram)(FILE *opened, const char *program, const char *parameters,
                            int wait);
    /* Not a stand-in: called with the program's path just before an opened program starts,
     * by the system or by runOpenedProgram (a test swaps the file meanwhile); NULL = none. */
    void (*beforeRunOpened)(const char *program);
    int (*openInBrowser)(const char *address);      /* UPD_OpenInBrowser */
    int (*deleteFile)(const char *path);            /* UPD_DeleteFile */
    int (*removePrivateFolder)(const char *folder); /* UPD_RemovePrivateFolder */
    int (*readKey)(void);                           /* UPD_ReadKey: byte, -1 = no key */
    int (*soleConsoleOwner)(void);                  /* UPD_SoleConsoleOwner */
    int (*outputIsTerminal)(void);                  /* UPD_OutputIsTerminal */
    int (*terminalColumns)(void);                   /* UPD_TerminalColumns */
};

/* The hooks in force; all NULL unless a test set them. */
extern UPD_PlatformHooks upd_platformHooks;

/* The system's own services, every field set but beforeRunOpened: a hook that only records
 * or fails some calls hands the others on to these. */
extern const UPD_PlatformHooks upd_platformSystem;

#endif
