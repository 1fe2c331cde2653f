/* complete.cpp: puts a finished download into effect. Archives are unpacked into their
 * package and removed; installers run only with a valid publisher signature, then go. */
#include "transfer/complete.h"

#include <stdio.h>
#include <string.h>

#include "archive/zipfile.h"
#include "base/console.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "platform/platform.h"
#include "transfer/http.h"
#include "transfer/verify.h"

enum {
    CLEANUP_MAX_FAILURES = 120, /* failed deletions counted before the clean-up gives up */
    CLEANUP_PAUSE_MS = 1000,
    STATE_LINE_CAPACITY = 256
};

/* Failed deletions of the installer being cleaned up; 0 outside a clean-up. */
static int deleteAttempts;

void CURL_HTTP_InitCompletion(void)
{
    CURL_HTTP_SetCompletion(CURL_HTTP_CompleteDownload, CURL_HTTP_AwaitInstallerCleanup);
}

/* Unpacks data/NAME.zip into data/NAME.pak (entry NAME.pak) and removes the archive, which
 * the transfer may have kept under a name of this run's own (messages name its path). */
static void UnpackArchive(const FinishedDownload *done)
{
    const char *archivePath = done->path;
    const char *archiveFile = done->file;
    char stem[UPD_PATH_CAPACITY];
    UPD_StripExtension(archivePath, stem);
    char packagePath[UPD_PATH_CAPACITY];
    UPD_FormatString(packagePath, sizeof packagePath, "%s.pak", stem);
    const char *slash = strrchr(packagePath, '/');
    char entryName[UPD_PATH_CAPACITY];
    UPD_FormatString(entryName, sizeof entryName, "%s", slash != NULL ? slash + 1 : packagePath);

    if (FS_ExtractVerifiedFile(packagePath, archivePath, archiveFile, entryName,
                               done->digestText) < 0)
        UPD_NoteFailure();
    if (!UPD_DeleteFile(archiveFile)) {
        UPD_Print("Error deleting temporary file: %s\n", archivePath);
        UPD_PrintSystemError();
    }
}

/* The run state: per installer name, the newest signature timestamp that ran, one
 * "NAME TIMESTAMP" line each. Every line is read, however many there are. */
static const char kStateFile[] = ".qv_upd_state";

/* Reads the next line of the run state into line (capacity bytes, without its line end). A
 * line too long for it is skipped whole, so that its tail never reads as a line of its own.
 * 0 at the end of the file. */
static int ReadStateLine(FILE *file, char *line, int capacity)
{
    for (;;) {
        if (fgets(line, capacity, file) == NULL) return 0;
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') {
            line[length - 1] = '\0';
            return 1;
        }
        if (feof(file)) return 1; /* the last line, without its line end */
        int c;
        while ((c = fgetc(file)) != EOF && c != '\n') {
        }
    }
}

/* Reads one "NAME TIMESTAMP" record of the run state. 1 when line is one. */
static int ParseRunRecord(const char *line, char *name, long long *timestamp)
{
    return sscanf(line, "%63s %lld", name, timestamp) == 2 && UPD_IsBareFileName(name) &&
           *timestamp >= 0;
}

/* The newest timestamp run under name, or -1 when none ran. */
static long long LastRunTimestamp(const char *name)
{
    FILE *file = fopen(kStateFile, "rb");
    if (file == NULL) return -1;
    long long newest = -1;
    char line[STATE_LINE_CAPACITY], recorded[UPD_DOWNLOAD_NAME_CAPACITY];
    long long timestamp;
    while (ReadStateLine(file, line, sizeof line))
        if (ParseRunRecord(line, recorded, &timestamp) && strcmp(recorded, name) == 0 &&
            timestamp > newest)
            newest = timestamp;
    fclose(file);
    return newest;
}

/* Remembers that name ran with timestamp: the state file is rewritten through a temporary
 * file and a rename, so that it is always whole; every other name's records are copied as
 * they were, and name keeps one record, its newest. Reports a failure and goes on. */
static void RememberRun(const char *name, long long timestamp)
{
    char tempPath[UPD_PATH_CAPACITY];
    FILE *file = UPD_CreateTempBeside(kStateFile, tempPath, sizeof tempPath);
    int written = file != NULL;
    FILE *previous = written ? fopen(kStateFile, "rb") : NULL;
    char line[STATE_LINE_CAPACITY], recorded[UPD_DOWNLOAD_NAME_CAPACITY];
    long long newest = timestamp, other;
    while (written && previous != NULL && ReadStateLine(previous, line, sizeof line)) {
        if (!ParseRunRecord(line, recorded, &other)) continue;
        if (strcmp(recorded, name) == 0) {
            if (other > newest) newest = other;
            continue;
        }
        written = fprintf(file, "%s %lld\n", recorded, other) > 0;
    }
    if (previous != NULL && ferror(previous)) written = 0;
    if (previous != NULL) fclose(previous);
    if (written) written = fprintf(file, "%s %lld\n", name, newest) > 0;
    if (file != NULL && fclose(file) != 0) written = 0;
    if (written && UPD_ReplaceFile(tempPath, kStateFile)) return;
    UPD_Print("Error: could not record installer %s in %s\n", name, kStateFile);
    UPD_PrintSystemError();
    if (file != NULL) UPD_DeleteFile(tempPath);
}

/* Checks an opened installer: a valid signature by the publisher key, bound to the name it
 * was downloaded as, and no older than what already ran under that name. Writes its
 * timestamp (0 when the signature has none). 1 when it may run, else 0 with a reason. */
static int MayRun(const FinishedDownload *done, FILE *file, long long *timestamp, char *reason,
                  int capacity)
{
    const char *name = done->shownName;
    const char *signature = done->installerSignature;
    if (signature == NULL) signature = "";
    if (file == NULL) {
        UPD_FormatString(reason, capacity, "cannot be read");
        return 0;
    }
    if (!UPD_VerifySignature(file, signature, UPD_PUBLISHER_KEY, reason, capacity)) return 0;
    if (!UPD_SignatureNamesFile(signature, name)) {
        UPD_FormatString(reason, capacity, "signed for another file");
        return 0;
    }
    *timestamp = UPD_SignatureTimestamp(signature);
    if (*timestamp < 0) *timestamp = 0;
    if (*timestamp < LastRunTimestamp(name)) {
        UPD_FormatString(reason, capacity, "older than an installer already run");
        return 0;
    }
    return 1;
}

/* Runs a verified installer from where it was downloaded and waits for it; the clean-up
 * removes it (and its folder) afterwards in any case. */
static void RunInstaller(const FinishedDownload *done)
{
    const char *program = done->path;
    const char *name = done->shownName;
    /* The file stays open from the check to the start, and the open file is what starts. */
    FILE *file = UPD_OpenProgram(program);
    char reason[UPD_REASON_CAPACITY];
    long long timestamp = 0;
    if (!MayRun(done, file, &timestamp, reason, sizeof reason)) {
        if (file != NULL) fclose(file);
        UPD_Print("Error: installer %s failed signature verification (%s)\n", name, reason);
        UPD_NoteFailure();
        return;
    }
    const char *parameters = upd_options.autoMode ? "/S" : "";
    UPD_Print("Starting Quorvalin v1.3 Upgrade...\n");
    if (UPD_RunOpenedProgram(file, program, parameters, 1) != 0) {
        UPD_SystemErrorText(reason, sizeof reason);
        fclose(file);
        UPD_Print("Error: could not start installer %s: %s\n", name, reason);
        UPD_NoteFailure();
        return;
    }
    fclose(file);
    RememberRun(name, timestamp);
}

int CURL_HTTP_CompleteDownload(const FinishedDownload *done)
{
    switch (done->kind) {
    case DOWNLOAD_INSTALLER:
        RunInstaller(done);
        return 1;
    case DOWNLOAD_ARCHIVE:
        UnpackArchive(done);
        return 0;
    default:
        return 0;
    }
}

/* The folder an installer was downloaded into: its path up to its last separator. 1 when it
 * has one (else the installer lies in the current folder and goes by itself). */
static int InstallerFolder(const char *path, char *folder, int capacity)
{
    UPD_FormatString(folder, capacity, "%s", path);
    char *slash = strrchr(folder, '/');
    char *backslash = strrchr(folder, '\\');
    if (backslash != NULL && (slash == NULL || backslash > slash)) slash = backslash;
    if (slash == NULL || slash == folder) return 0;
    *slash = '\0';
    return 1;
}

int CURL_HTTP_AwaitInstallerCleanup(const FinishedDownload *done)
{
    char folder[UPD_PATH_CAPACITY];
    int removed = InstallerFolder(done->path, folder, sizeof folder)
                      ? UPD_RemovePrivateFolder(folder)
                      : UPD_DeleteFile(done->path);
    if (removed || deleteAttempts >= CLEANUP_MAX_FAILURES) {
        deleteAttempts = 0; /* the next installer's clean-up starts afresh */
        return 1;
    }
    UPD_Sleep(CLEANUP_PAUSE_MS);
    deleteAttempts++;
    return 0;
}
