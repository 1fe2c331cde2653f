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
    CLEANUP_PAUSE_MS = 1000
};

/* Failed deletions of the installer being cleaned up; 0 outside a clean-up. */
static int deleteAttempts;

void CURL_HTTP_InitCompletion(void)
{
    CURL_HTTP_SetCompletion(CURL_HTTP_CompleteDownload, CURL_HTTP_AwaitInstallerCleanup);
}

/* Unpacks data/NAME.zip into data/NAME.pak (entry NAME.pak) and removes the archive. */
static void UnpackArchive(const char *archivePath)
{
    char stem[UPD_PATH_CAPACITY];
    UPD_StripExtension(archivePath, stem);
    char packagePath[UPD_PATH_CAPACITY];
    UPD_FormatString(packagePath, sizeof packagePath, "%s.pak", stem);
    const char *slash = strrchr(packagePath, '/');
    char entryName[UPD_PATH_CAPACITY];
    UPD_FormatString(entryName, sizeof entryName, "%s", slash != NULL ? slash + 1 : packagePath);

    if (FS_ExtractVerifiedFile(packagePath, archivePath, entryName,
                               upd_transfer.proof.digestText) < 0)
        UPD_NoteFailure();
    if (!UPD_DeleteFile(archivePath)) {
        UPD_Print("Error deleting temporary file: %s\n", archivePath);
        UPD_PrintSystemError();
    }
}

/* Runs a verified installer and waits for it. 1 when it ran, 0 when it was refused. */
static int RunInstaller(const char *program)
{
    /* The file stays open from the check to the start, and the open file is what starts. */
    FILE *file = UPD_OpenProgram(program);
    char reason[UPD_REASON_CAPACITY] = "cannot be read";
    const char *signature = upd_transfer.proof.installerSignature;
    int valid = file != NULL && UPD_VerifySignature(file, signature != NULL ? signature : "",
                                                    UPD_PUBLISHER_KEY, reason, sizeof reason);
    if (!valid) {
        if (file != NULL) fclose(file);
        UPD_DeleteFile(program);
        UPD_Print("Error: installer %s failed signature verification (%s)\n", program, reason);
        UPD_NoteFailure();
        return 0;
    }
    const char *parameters = upd_options.autoMode ? "/S" : "";
    UPD_Print("Starting Quorvalin v1.3 Upgrade...\n");
    UPD_RunOpenedProgram(file, program, parameters, 1);
    fclose(file);
    return 1;
}

int CURL_HTTP_CompleteDownload(void)
{
    char program[UPD_PATH_CAPACITY];
    UPD_FormatString(program, sizeof program, "%s", upd_transfer.outputPath);
    if (upd_transfer.kind == TRANSFER_ARCHIVE) UnpackArchive(program);
    if ((upd_transfer.kind == TRANSFER_FILE || upd_transfer.kind == TRANSFER_ARCHIVE) &&
        UPD_NamesExecutable(program)) {
        if (RunInstaller(program)) return 1;
    }
    return 0;
}

int CURL_HTTP_AwaitInstallerCleanup(void)
{
    if (UPD_DeleteFile(upd_transfer.outputPath) || deleteAttempts >= CLEANUP_MAX_FAILURES) {
        deleteAttempts = 0; /* the next installer's clean-up starts afresh */
        return 1;
    }
    UPD_Sleep(CLEANUP_PAUSE_MS);
    deleteAttempts++;
    return 0;
}
