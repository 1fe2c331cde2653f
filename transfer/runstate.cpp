/* runstate.cpp: reads and rewrites the run state (.qv_upd_state) in the game folder: one
 * line per executable record an installer updated, one for the release manifest seen. */
#include "transfer/runstate.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/console.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "catalogue/manifest.h"
#include "platform/platform.h"

enum {
    STATE_LINE_CAPACITY = 256,
    STATE_OTHER_LINES = 16 /* lines of other kinds kept in the run state */
};

/* The run state, in the game folder: for each catalogue record that an installer updated,
 * the newest signature timestamp that ran for it, whatever the installer was called, as one
 * "installer RECORD TIMESTAMP" line ("installer quorvalin.exe 1700000000"). An installer
 * older than its record's newest is refused, so that a genuine old installer served under
 * a new name cannot take the game back. The newest release manifest seen is one line
 * "release N SHA256" (its number, and the SHA-256 of its bytes in 64 lower-case hexadecimal
 * digits): a lower number, or the same with other bytes, is refused. Lines of any other kind
 * are kept as they were.
 *
 * Updaters before this one kept a "NAME TIMESTAMP" line per installer name. Such a line does
 * not say which record its installer was for, so the newest of them is the floor of every
 * record; the next rewrite folds it into the record lines and drops the old ones. */
const char UPD_STATE_FILE[] = ".qv_upd_state";
static const char *const kStateFile = UPD_STATE_FILE;
static const char kRecordKeyword[] = "installer";

struct RunState {
    long long newest[UPD_CATALOGUE_RECORDS]; /* per catalogue index; -1 = none ran */
    long long oldForm;                       /* the newest "NAME TIMESTAMP" line; -1 = none */
    char others[STATE_OTHER_LINES][STATE_LINE_CAPACITY]; /* other lines, kept as they were */
    int otherCount;
    long long release;                       /* the newest manifest seen; 0 = none */
    unsigned char releaseSha256[UPD_SHA256_SIZE]; /* the SHA-256 of its bytes */
};
static RunState runState; /* read afresh by each step that needs it */
static const char kReleaseKeyword[] = "release";

/* The catalogue index of the executable record named name, or -1. */
static int RecordIndex(const char *name)
{
    int index = UPD_RecordIndex(name);
    return index >= 0 && UPD_IsExecutableKind(UpdateCatalogue[index].kind) ? index : -1;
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
    char sha[UPD_SHA256_TEXT_CAPACITY + 1];
    long long release = 0;
    size_t releaseKeyword = sizeof kReleaseKeyword - 1;
    if (strncmp(line, kReleaseKeyword, releaseKeyword) == 0 && line[releaseKeyword] == ' ' &&
        sscanf(line + releaseKeyword, " %lld %65s %n", &release, sha, &end) == 2 &&
        line[releaseKeyword + end] == '\0' && release > 0 && strlen(sha) == 64 &&
        release >= state->release) {
        unsigned char bytes[UPD_SHA256_SIZE];
        if (UPD_Sha256FromText(sha, bytes)) {
            state->release = release;
            memcpy(state->releaseSha256, bytes, sizeof bytes);
            return;
        }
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
    state->release = 0;
    FILE *file = UPD_OpenFile(kStateFile, "rb");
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

/* Writes state as the run state: through a temporary file and a rename, so that it is
 * always whole, with one line per record, the release line, and the other lines after them.
 * 1 on success. */
static int WriteRunState(const RunState *state)
{
    char tempPath[UPD_PATH_CAPACITY];
    FILE *file = UPD_CreateTempBeside(kStateFile, tempPath, sizeof tempPath);
    int written = file != NULL;
    for (int i = 0; written && UpdateCatalogue[i].name != NULL; i++)
        if (UPD_IsExecutableKind(UpdateCatalogue[i].kind) && RecordFloor(state, i) >= 0)
            written = fprintf(file, "%s %s %lld\n", kRecordKeyword, UpdateCatalogue[i].name,
                              RecordFloor(state, i)) > 0;
    if (written && state->release > 0) {
        char sha[UPD_SHA256_TEXT_CAPACITY];
        UPD_Sha256ToText(state->releaseSha256, sha);
        written = fprintf(file, "%s %lld %s\n", kReleaseKeyword, state->release, sha) > 0;
    }
    for (int i = 0; written && i < state->otherCount; i++)
        written = fprintf(file, "%s\n", state->others[i]) > 0;
    if (file != NULL && fclose(file) != 0) written = 0;
    if (written && UPD_ReplaceFile(tempPath, kStateFile)) return 1;
    if (file != NULL) UPD_DeleteFile(tempPath);
    return 0;
}

int UPD_StateInstallerFloor(int index, long long *floor)
{
    if (!ReadRunState(&runState)) return 0;
    *floor = RecordFloor(&runState, index);
    return 1;
}

int UPD_StateRecordInstaller(int index, long long timestamp)
{
    if (!ReadRunState(&runState)) return 0;
    if (timestamp > runState.newest[index]) runState.newest[index] = timestamp;
    return WriteRunState(&runState);
}

int UPD_StateRelease(long long *release, unsigned char *sha256)
{
    if (!ReadRunState(&runState)) return 0;
    *release = runState.release;
    memcpy(sha256, runState.releaseSha256, UPD_SHA256_SIZE);
    return 1;
}

int UPD_StateRecordRelease(long long release, const unsigned char *sha256)
{
    if (!ReadRunState(&runState)) return 0;
    runState.release = release;
    memcpy(runState.releaseSha256, sha256, UPD_SHA256_SIZE);
    return WriteRunState(&runState);
}
