/* console.cpp: printing at two levels, bounded formatting, and the fatal stop.
 * Every text the updater shows and every fatal end of a run passes through here. */
#include "base/console.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/platform.h"

RunOptions upd_options;

void UPD_FormatStringV(char *buffer, int capacity, const char *format, va_list args)
{
    assert(buffer != NULL && capacity >= 1);
    vsnprintf(buffer, (size_t)capacity, format, args);
    buffer[capacity - 1] = '\0';
}

void UPD_FormatString(char *buffer, int capacity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(buffer, capacity, format, args);
    va_end(args);
}

/* Where every text but the progress redraws goes besides the screen; NULL = nowhere. */
static void (*transcript)(const char *text);

void UPD_SetTranscript(void (*write)(const char *text)) { transcript = write; }

int UPD_OnTerminal(void) { return !upd_options.silent && UPD_OutputIsTerminal(); }

void UPD_Print(const char *format, ...)
{
    if (upd_options.silent && transcript == NULL) return;
    char text[UPD_PRINT_CAPACITY];
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(text, sizeof text, format, args);
    va_end(args);
    if (transcript != NULL) transcript(text);
    if (!upd_options.silent) UPD_WriteOutput(text);
}

void UPD_PrintProgress(const char *format, ...)
{
    if (upd_options.silent) return;
    char text[UPD_PRINT_CAPACITY];
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(text, sizeof text, format, args);
    va_end(args);
    UPD_WriteOutput(text);
}

void UPD_PrintToLog(const char *format, ...)
{
    if (transcript == NULL) return;
    char text[UPD_PRINT_CAPACITY];
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(text, sizeof text, format, args);
    va_end(args);
    transcript(text);
}

void UPD_DebugPrint(const char *format, ...)
{
    if (!upd_options.debug) return;
    char text[UPD_PRINT_CAPACITY];
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(text, sizeof text, format, args);
    va_end(args);
    UPD_Print("%s", text);
}

/* The releases registered by the services a run started, in the order they started. The
 * console knows none of them by name, so printing never pulls in the services. */
static void (*shutdownList[UPD_SHUTDOWN_CAPACITY])(void);
static int shutdownCount; /* entries in use at the front of shutdownList */

void UPD_AtShutdown(void (*release)(void))
{
    for (int i = 0; i < shutdownCount; i++)
        if (shutdownList[i] == release) return;
    assert(shutdownCount < UPD_SHUTDOWN_CAPACITY);
    if (shutdownCount < UPD_SHUTDOWN_CAPACITY) shutdownList[shutdownCount++] = release;
}

void UPD_Shutdown(void)
{
    while (shutdownCount > 0) shutdownList[--shutdownCount]();
}

/* The status UPD_EndRun is ending the run with; -1 before. */
static int endingStatus = -1;

int UPD_EndingStatus(void) { return endingStatus; }

/* 1 once the fatal stop asked for its key: the window has been held already. */
static int keyAskedAtEnd;

int UPD_HoldsWindowAtEnd(int status)
{
    return status != 130 && !upd_options.autoMode && !keyAskedAtEnd && UPD_SoleConsoleOwner();
}

/* The report the run ends with; NULL = none, or given already. */
static void (*endReport)(int status);

void UPD_SetEndReport(void (*report)(int status)) { endReport = report; }

/* Gives the end report once: a fatal stop inside it ends without it. */
static void GiveEndReport(int status)
{
    if (endReport == NULL) return;
    void (*report)(int) = endReport;
    endReport = NULL;
    report(status);
}

void UPD_EndRun(int status)
{
    GiveEndReport(status);
    /* A double-clicked console closes with the process: what the run said stays readable
     * until a key is pressed. */
    if (UPD_HoldsWindowAtEnd(status)) {
        UPD_Print("Press any key to close this window...");
        UPD_ReadKey();
    }
    endingStatus = status;
    UPD_Shutdown();
    exit(status);
}

void UPD_ExitWithKeypress(void)
{
    /* The report comes before the question, which is the last thing a window shows. */
    GiveEndReport(1);
    UPD_Print("Press any key to exit...");
    if (!upd_options.autoMode) UPD_ReadKey();
    keyAskedAtEnd = 1;
    UPD_EndRun(1);
}
