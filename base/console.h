/* console.h: the updater's voice and its single fatal path: run options, the two print
 * levels, bounded formatting, and the release of everything a run started. */
#ifndef QV_CONSOLE_H
#define QV_CONSOLE_H

#include <stdarg.h>

/* Capacity of one print: a printed text holds at most UPD_PRINT_CAPACITY - 1 characters. */
enum { UPD_PRINT_CAPACITY = 16384 };

/* Process-wide flags, each 0 (off) or 1 (on), all 0 at start; written only by
 * UPD_ParseCommandLine before the first print, read everywhere else. */
struct RunOptions {
    int debug;    /* "-debug": UPD_DebugPrint writes */
    int showFile; /* "-showfile": the digest line of every local file */
    int autoMode; /* "-auto", "-silent": no prompts; installers get "/S" */
    int silent;   /* "-silent": UPD_Print writes nothing */
    int force;    /* "-force": every present file counts as outdated */
    int verify;   /* "-verify": every file is read again, digests kept from earlier runs unused */
    long limit;   /* "-limit RATE": bytes per second each transfer may receive; 0 = no cap */
};

extern RunOptions upd_options;

/* Formats into buffer, writing at most capacity bytes, and always stores a terminator in
 * buffer[capacity - 1]: longer text is cut to capacity - 1 characters. capacity must be >= 1. */
void UPD_FormatString(char *buffer, int capacity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* As UPD_FormatString, with the arguments as a va_list (for functions that take a format). */
void UPD_FormatStringV(char *buffer, int capacity, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Writes the formatted text (at most 16383 characters) to standard output and flushes it,
 * unless silent is on. Percent signs produced by the formatting are printed as they are. */
void UPD_Print(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* As UPD_Print, but only when debug is on (and so never when silent is on). */
void UPD_DebugPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* As UPD_Print, for a redraw of the progress line (or the line feed that ends one): the
 * transcript leaves it out. */
void UPD_PrintProgress(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* 1 when what is printed reaches a person at a terminal: standard output is a terminal (a
 * console) and -silent is off. Texts that only help such a person are printed only then. */
int UPD_OnTerminal(void);

/* Sets the transcript: write receives every text UPD_Print and UPD_DebugPrint would show,
 * also under -silent (debug texts only under -debug), but no progress redraw. NULL = none. */
void UPD_SetTranscript(void (*write)(const char *text));

/* Writes text to the run's transcript (the log) alone, never to the screen: what a person at
 * a terminal sees anyway, kept for whoever reads the log later. */
void UPD_PrintToLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Sets the report UPD_EndRun (and UPD_ExitWithKeypress, before its question) gives first,
 * with the status the run ends with (NULL = none): given once, before the window is held and
 * the services are released. */
void UPD_SetEndReport(void (*report)(int status));

/* Ends the process with status: releases everything through UPD_Shutdown (whose releases may
 * read the status through UPD_EndingStatus) and exits. Every end of a run but a signal's
 * passes through here or through UPD_ExitWithKeypress. */
[[noreturn]] void UPD_EndRun(int status);

/* The status the run is ending with, while UPD_EndRun's releases run; -1 before. */
int UPD_EndingStatus(void);

/* 1 when a run ending with status must wait for a key before its window closes: it alone
 * holds its console (a double-click on Windows), no launcher runs it (-auto, -silent), it was
 * not interrupted (130), and no key was asked for on the way out already. */
int UPD_HoldsWindowAtEnd(int status);

/* The fatal stop: prints "Press any key to exit...", waits for one key (none when standard
 * input is closed, nor under -auto or -silent: an unattended run must end), releases
 * everything through UPD_Shutdown and exits with status 1. */
[[noreturn]] void UPD_ExitWithKeypress(void);

/* Registers release, to run at UPD_Shutdown; a service registers its release when it has
 * started. At most UPD_SHUTDOWN_CAPACITY functions; registering one twice runs it once. */
enum { UPD_SHUTDOWN_CAPACITY = 8 };
void UPD_AtShutdown(void (*release)(void));

/* Runs the registered releases, the latest registered first, and forgets them, so that a
 * second call does nothing. Safe when nothing was started. */
void UPD_Shutdown(void);

#endif
