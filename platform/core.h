/* core.h: what the shared platform core (core.cpp) and the system files (posix.cpp,
 * win32.cpp) offer each other; internal to platform/. */
#ifndef QV_PLATFORM_CORE_H
#define QV_PLATFORM_CORE_H

/* core.cpp holds every service whose logic is the same on each system (the clock's base, the
 * temporary-name loop, the sweep of stale temporary files, the thread record, the error text,
 * the interrupt deferral, the test hooks) and reaches the system only through the SYS_
 * primitives below, which posix.cpp and win32.cpp each define in the same order. */

#include <stdio.h>

/* ---- Offered by the core to the system files ---------------------------------------- */

/* Called by the system's interrupt handler. 1 while interrupts are deferred: the interrupt is
 * then noted for UPD_Interrupted and the run goes on. 0 when the run must end now. Safe in a
 * signal handler and on the console's handler thread. */
int UPD_NoteInterrupt(void);

/* ---- Offered by each system file to the core ---------------------------------------- */

/* The characters that end a folder in a path: "/" on POSIX, "/\\" on Windows. */
extern const char SYS_PATH_SEPARATORS[];

/* Starts the socket layer, ending the run through UPD_ExitWithKeypress when it cannot. */
void SYS_StartSockets(void);

/* A millisecond count that only grows (it may wrap at 2^32 on Windows, which the core's
 * unsigned difference absorbs). */
unsigned long long SYS_MonotonicMilliseconds(void);

/* Sleeps ms milliseconds; ms is positive. */
void SYS_Sleep(int ms);

/* The system's part of UPD_RunProgram and UPD_RunOpenedProgram; parameters is never NULL. */
int SYS_RunProgram(const char *program, const char *parameters, int wait);
int SYS_RunOpenedProgram(FILE *opened, const char *program, const char *parameters, int wait);

/* The system's part of UPD_OpenInBrowser. */
int SYS_OpenInBrowser(const char *address);

/* Deletes a file: non-zero when deleted, 0 with the system's error set. */
int SYS_DeleteFile(const char *path);

/* The code of the last failed call (errno; GetLastError on Windows). */
unsigned long SYS_LastError(void);

/* The system's own text for code into text (capacity bytes), as the system gives it (on
 * Windows with its line end), or "" when it has none. */
void SYS_ErrorText(unsigned long code, char *text, int capacity);

/* Sets the system's error to "not a name this may act on" (EINVAL; ERROR_INVALID_NAME). */
void SYS_FailInvalidName(void);

/* Removes folder and everything in it, depth first, never following a link. 1 when the
 * folder is gone (or was never there), 0 with the system's error set when something stayed. */
int SYS_RemoveFolderTree(const char *folder);

/* This process's id. */
long SYS_ProcessId(void);

/* 1 when process pid has ended (or never existed), 0 while it runs or cannot be asked. */
int SYS_ProcessEnded(long pid);

/* Calls visit(name, context) for every entry of folder (".", ".." included); nothing when the
 * folder cannot be read. */
void SYS_ListFolder(const char *folder, void (*visit)(const char *name, void *context),
                    void *context);

/* Removes the file at path unless another process holds it open as a partial (POSIX: its
 * flock; Windows: opened unshared); a link or other non-regular file in its place goes
 * without being followed. 1 when removed. */
int SYS_RemoveIfUnheld(const char *path);

/* Creates path, which must not exist, open for binary writing and not inherited by programs
 * started later; on POSIX it gets target's permission bits when target exists. Returns it, or
 * NULL with *taken 1 when the name exists already, 0 for any other failure (then nothing is
 * left at path). */
FILE *SYS_CreateNewFile(const char *path, const char *target, int *taken);

/* Makes what was written to file's descriptor or handle reach the disk. 1 on success. */
int SYS_SyncFile(FILE *file);

/* A started thread: what it runs and the system's handle of it. */
struct ThreadStart {
    void (*run)(void *argument); /* the work the thread does; never NULL */
    void *argument;              /* handed to run */
    void *system;                /* the system's handle (a pthread_t or a HANDLE), set by
                                    SYS_StartThread; NULL before */
};

/* Starts a thread that calls start->run(start->argument) and keeps its handle in start.
 * 1 when it started, else 0. */
int SYS_StartThread(ThreadStart *start);

/* Waits until start's thread has returned and releases the system's handle. */
void SYS_JoinThread(ThreadStart *start);

/* The system's part of UPD_OpenPartial: opens path as that service promises, without the
 * sweep. */
FILE *SYS_OpenLocked(const char *path, const char *target);

/* Sets the length of the open file's descriptor or handle (its buffer already flushed) to
 * length bytes; 1 on success. */
int SYS_SetFileLength(FILE *file, long long length);

/* Moves file's position to offset bytes from its start; 1 on success. */
int SYS_SeekTo(FILE *file, long long offset);

/* The system's part of UPD_ReadKey. */
int SYS_ReadKey(void);

/* The system's part of UPD_SoleConsoleOwner. */
int SYS_SoleConsoleOwner(void);

/* The system's parts of UPD_OutputIsTerminal and UPD_TerminalColumns. */
int SYS_OutputIsTerminal(void);
int SYS_TerminalColumns(void);

#endif
