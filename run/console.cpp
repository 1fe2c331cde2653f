/* console.cpp: printing at two levels, bounded formatting, and the fatal stop.
 * Every text the updater shows and every fatal end of a run passes through here. */
#include "run/console.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/platform.h"
#include "transfer/http.h"

// Static storage starts it at zero, so normal text shows and debug text is dropped until
// UPD_ParseCommandLine sets the flags.
RunOptions upd_options;

// Cuts longer text to capacity - 1 characters; capacity must be at least 1.
static void FormatV(char *buffer, int capacity, const char *format, va_list args)
{
    vsnprintf(buffer, (size_t)capacity, format, args);
    buffer[capacity - 1] = '\0';
}

void UPD_FormatString(char *buffer, int capacity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(buffer, capacity, format, args);
    va_end(args);
}

static void WriteText(const char *text)
{
    fputs(text, stdout);
    // Without the flush, a prompt with no line feed could stay buffered while the program waits
    // for a key.
    fflush(stdout);
}

void UPD_Print(const char *format, ...)
{
    if (upd_options.silent) return;
    char text[UPD_PRINT_CAPACITY];
    va_list args;
    va_start(args, format);
    FormatV(text, sizeof text, format, args);
    va_end(args);
    WriteText(text);
}

void UPD_DebugPrint(const char *format, ...)
{
    if (!upd_options.debug) return;
    char text[UPD_PRINT_CAPACITY];
    va_list args;
    va_start(args, format);
    FormatV(text, sizeof text, format, args);
    va_end(args);
    // Passing the finished text through %s keeps its percent signs from being read as a format
    // again; silent mutes debug output too.
    UPD_Print("%s", text);
}

void UPD_Shutdown(void)
{
    // The HTTP layer goes first, while the sockets beneath it are still up.
    CURL_HTTP_Shutdown();
    UPD_ShutdownSockets();
}

void UPD_ExitWithKeypress(void)
{
    UPD_Print("Press any key to exit...");
    UPD_ReadKey();
    UPD_Shutdown();
    exit(1);
}
