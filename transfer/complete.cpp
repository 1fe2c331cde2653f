/* complete.cpp: puts a finished download into effect. Archives are unpacked into their
 * package and removed; installers run only with a valid publisher signature, then go. */
#include "transfer/complete.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "archive/zipfile.h"
#include "base/console.h"
#include "base/outcome.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "platform/platform.h"
#include "transfer/http.h"
#include "transfer/runstate.h"
#include "transfer/verify.h"

enum {
    CLEANUP_MAX_FAILURES = 120, /* failed deletions counted before the clean-up gives up */
    CLEANUP_PAUSE_MS = 1000,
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
                               done->unpackedDigest) < 0)
        UPD_NoteFailure();
    if (!UPD_DeleteFile(archiveFile)) {
        UPD_Print("Error deleting temporary file: %s\n", archivePath);
        UPD_PrintSystemError();
    }
}

/* The catalogue index of the executable record named name, or -1. */
static int RecordIndex(const char *name)
{
    int index = UPD_RecordIndex(name);
    return index >= 0 && UPD_IsExecutableKind(UpdateCatalogue[index].kind) ? index : -1;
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
    long long floor = -1;
    if (!UPD_StateInstallerFloor(*record, &floor)) {
        UPD_FormatString(reason, capacity, "%s cannot be read", UPD_STATE_FILE);
        return 0;
    }
    if (*timestamp < floor) {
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
        char why[UPD_OUTCOME_DETAIL_CAPACITY];
        UPD_FormatString(why, sizeof why, "its signature does not hold: %s", reason);
        UPD_NoteCause(CAUSE_INSTALLER, 0, 0, why);
        UPD_NoteFailure();
        return;
    }
    const char *parameters = upd_options.autoMode ? "/S" : "";
    UPD_Print("Starting Quorvalin v1.3 Upgrade...\n");
    if (UPD_RunOpenedProgram(file, program, parameters, 1) != 0) {
        UPD_SystemErrorText(reason, sizeof reason);
        fclose(file);
        UPD_Print("Error: could not start installer %s: %s\n", name, reason);
        char why[UPD_OUTCOME_DETAIL_CAPACITY];
        UPD_FormatString(why, sizeof why, "it could not be started: %s", reason);
        UPD_NoteCause(CAUSE_INSTALLER, 0, 0, why);
        UPD_NoteFailure();
        return;
    }
    fclose(file);
    if (!UPD_StateRecordInstaller(record, timestamp)) {
        UPD_Print("Error: could not record installer %s in %s\n", name, UPD_STATE_FILE);
        UPD_PrintSystemError();
    }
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
