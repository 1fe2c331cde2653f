/* runlog.cpp: appends each run's transcript to qv_upd.log and keeps the file to its last
 * UPD_LOG_LIMIT bytes, trimmed through a temporary file and a rename. */
#include "run/runlog.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/console.h"
#include "base/settings.h"
#include "catalogue/manifest.h"
#include "platform/platform.h"

const char UPD_LOG_FILE[] = "qv_upd.log";

enum { OPTIONS_CAPACITY = 1024 };

static FILE *logFile; /* open for appending during the run; NULL = no log */

/* The console's transcript: each printed text, as it is printed. A failed write gives the
 * log up for the rest of the run. */
static void AppendText(const char *text)
{
    if (logFile == NULL) return;
    if (fputs(text, logFile) < 0 || fflush(logFile) != 0) {
        fclose(logFile);
        logFile = NULL;
    }
}

/* Keeps the last UPD_LOG_LIMIT bytes of the log, from the first whole line among them. */
static void TrimLog(void)
{
    long long size = UPD_FileSize(UPD_LOG_FILE);
    if (size <= UPD_LOG_LIMIT) return;
    FILE *log = UPD_OpenFile(UPD_LOG_FILE, "rb");
    if (log == NULL) return;
    static char kept[UPD_LOG_LIMIT];
    size_t length = 0;
    if (fseek(log, (long)(size - UPD_LOG_LIMIT), SEEK_SET) == 0)
        length = fread(kept, 1, sizeof kept, log);
    fclose(log);
    const char *lineEnd = (const char *)memchr(kept, '\n', length);
    if (lineEnd == NULL) return;
    size_t from = (size_t)(lineEnd - kept) + 1;
    char tempPath[UPD_PATH_CAPACITY];
    FILE *trimmed = UPD_CreateTempBeside(UPD_LOG_FILE, tempPath, sizeof tempPath);
    if (trimmed == NULL) return;
    int written = fwrite(kept + from, 1, length - from, trimmed) == length - from;
    if (fclose(trimmed) != 0) written = 0;
    if (!written || !UPD_ReplaceFile(tempPath, UPD_LOG_FILE)) UPD_DeleteFile(tempPath);
}

/* The end of the run's part: its status, then the trim. */
static void EndRunLog(void)
{
    UPD_SetTranscript(NULL);
    if (logFile != NULL) {
        int status = UPD_EndingStatus();
        if (status >= 0) fprintf(logFile, "==== exit status %d\n", status);
        else fprintf(logFile, "==== ended\n");
        fclose(logFile);
        logFile = NULL;
    }
    TrimLog();
}

void UPD_StartRunLog(int argc, char **argv, const char *version)
{
    logFile = UPD_OpenFile(UPD_LOG_FILE, "ab");
    if (logFile == NULL) return;
    char options[OPTIONS_CAPACITY] = "";
    size_t used = 0;
    for (int i = 1; i < argc && used + 1 < sizeof options; i++) {
        UPD_FormatString(options + used, (int)(sizeof options - used), " %s", argv[i]);
        used = strlen(options);
    }
    char when[UPD_EXPIRES_TEXT_CAPACITY];
    UPD_FormatUtcTime((long long)time(NULL), when);
    fprintf(logFile, "==== %s qv_upd %s for %s; options:%s\n", when, version,
            UPD_PlatformName(), options[0] != '\0' ? options : " none");
    UPD_SetTranscript(AppendText);
    UPD_AtShutdown(EndRunLog);
}
