/* complete.cpp: puts a finished download into effect. Archives are unpacked into their
 * package and removed; installers run only with a valid publisher signature, then go. */
#include "transfer/complete.h"

#include <errno.h>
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
    STATE_LINE_CAPACITY = 256,
    STATE_OTHER_LINES = 16 /* lines of other kinds kept in the run state */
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
    char packagePath[UPD_PATH_CAPACITY];
    const char *entryName = FS_PackageOfArchive(archivePath, packagePath, sizeof packagePath);

    if (FS_ExtractVerifiedFile(packagePath, archivePath, archiveFile, entryName,
                               done->digestText) < 0)
        UPD_NoteFailure();
    if (!UPD_DeleteFile(archiveFile)) {
        UPD_Print("Error deleting temporary file: %s\n", archivePath);
        UPD_PrintSystemError();
    }
}

/* The run state, in the game folder: for each catalogue record that an installer updated,
 * the newest signature timestamp that ran for it, whatever the installer was called, as one
 * "installer RECORD TIMESTAMP" line ("installer quorvalin.exe 1700000000"). An installer
 * older than its record's newest is refused, so that a genuine old installer served under
 * a new name cannot take the game back. Lines of any other kind are kept as they were.
 *
 * Updaters before this one kept a "NAME TIMESTAMP" line per installer name. Such a line does
 * not say which record its installer was for, so the newest of them is the floor of every
 * record; the next rewrite folds it into the record lines and drops the old ones. */
static const char kStateFile[] = ".qv_upd_state";
static const char kRecordKeyword[] = "installer";

struct RunState {
    long long newest[UPD_CATALOGUE_RECORDS]; /* per catalogue index; -1 = none ran */
    long long oldForm;                       /* the newest "NAME TIMESTAMP" line; -1 = none */
    char others[STATE_OTHER_LINES][STATE_LINE_CAPACITY]; /* other lines, kept as they were */
    int otherCount;
};
static RunState runState; /* read afresh by each step that needs it */

/* The catalogue index of the executable record named name, or -1. */
static int RecordIndex(const char *name)
{
    for (int i = 0; name != NULL && UpdateCatalogue[i].name != NULL; i++)
        if (UPD_IsExecutableKind(UpdateCatalogue[i].kind) &&
            strcmp(UpdateCatalogue[i].name, name) == 0)
            return i;
    return -1;
}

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

/* Takes one line of the run state into state: a record's line, a line of the old form, or
 * another line to keep (while there is room; empty lines go). */
static void TakeStateLine(RunState *state, const char *line)
{
    char name[UPD_DOWNLOAD_NAME_CAPACITY];
    long long timestamp = -1;
    int end = 0;
    size_t keyword = sizeof kRecordKeyword - 1;
    if (strncmp(line, kRecordKeyword, keyword) == 0 && line[keyword] == ' ' &&
        sscanf(line + keyword, " %63s %lld %n", name, &timestamp, &end) == 2 &&
        line[keyword + end] == '\0' && timestamp >= 0 && RecordIndex(name) >= 0) {
        int index = RecordIndex(name);
        if (timestamp > state->newest[index]) state->newest[index] = timestamp;
        return;
    }
    /* Read as the old updaters read it: an installer's name and a number. */
    if (sscanf(line, "%63s %lld", name, &timestamp) == 2 && UPD_IsInstallerName(name) &&
        timestamp >= 0) {
        if (timestamp > state->oldForm) state->oldForm = timestamp;
        return;
    }
    if (line[0] == '\0' || state->otherCount == STATE_OTHER_LINES) return;
    UPD_FormatString(state->others[state->otherCount++], STATE_LINE_CAPACITY, "%s", line);
}

/* Reads the whole run state into state. 1 when it was read or there is none; 0 when it is
 * there but cannot be read (it must then not be rewritten, or what it holds would be lost). */
static int ReadRunState(RunState *state)
{
    for (int i = 0; i < UPD_CATALOGUE_RECORDS; i++) state->newest[i] = -1;
    state->oldForm = -1;
    state->otherCount = 0;
    FILE *file = fopen(kStateFile, "rb");
    if (file == NULL) return errno == ENOENT;
    char line[STATE_LINE_CAPACITY];
    while (ReadStateLine(file, line, sizeof line)) TakeStateLine(state, line);
    int read = !ferror(file);
    fclose(file);
    return read;
}

/* The newest timestamp that ran for the record at index, or -1 when none did. */
static long long RecordFloor(const RunState *state, int index)
{
    return state->newest[index] > state->oldForm ? state->newest[index] : state->oldForm;
}

/* Remembers that an installer signed at timestamp ran for the record at index, shown as
 * name in a failure: the state file is rewritten through a temporary file and a rename, so
 * that it is always whole, with one line per record and the other lines after them. Reports
 * a failure and goes on. */
static void RememberRun(int index, const char *name, long long timestamp)
{
    RunState &state = runState;
    char tempPath[UPD_PATH_CAPACITY];
    FILE *file = NULL;
    int written = ReadRunState(&state);
    if (written) {
        if (timestamp > state.newest[index]) state.newest[index] = timestamp;
        file = UPD_CreateTempBeside(kStateFile, tempPath, sizeof tempPath);
        written = file != NULL;
    }
    for (int i = 0; written && UpdateCatalogue[i].name != NULL; i++)
        if (UPD_IsExecutableKind(UpdateCatalogue[i].kind) && RecordFloor(&state, i) >= 0)
            written = fprintf(file, "%s %s %lld\n", kRecordKeyword, UpdateCatalogue[i].name,
                              RecordFloor(&state, i)) > 0;
    for (int i = 0; written && i < state.otherCount; i++)
        written = fprintf(file, "%s\n", state.others[i]) > 0;
    if (file != NULL && fclose(file) != 0) written = 0;
    if (written && UPD_ReplaceFile(tempPath, kStateFile)) return;
    UPD_Print("Error: could not record installer %s in %s\n", name, kStateFile);
    UPD_PrintSystemError();
    if (file != NULL) UPD_DeleteFile(tempPath);
}

/* Checks an opened installer: a valid signature by the publisher key, bound to the name it
 * was downloaded as, and no older than what already ran for the record that offered it.
 * Writes its timestamp (0 when the signature has none) and that record's catalogue index.
 * 1 when it may run, else 0 with a reason. */
static int MayRun(const FinishedDownload *done, FILE *file, long long *timestamp, int *record,
                  char *reason, int capacity)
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
    *record = RecordIndex(done->recordName);
    if (*record < 0) {
        UPD_FormatString(reason, capacity, "offered by no record of the catalogue");
        return 0;
    }
    *timestamp = UPD_SignatureTimestamp(signature);
    if (*timestamp < 0) *timestamp = 0;
    if (!ReadRunState(&runState)) {
        UPD_FormatString(reason, capacity, "%s cannot be read", kStateFile);
        return 0;
    }
    if (*timestamp < RecordFloor(&runState, *record)) {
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
    int record = -1;
    if (!MayRun(done, file, &timestamp, &record, reason, sizeof reason)) {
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
    RememberRun(record, name, timestamp);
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
