/* complete.cpp: puts a finished download into effect. Archives are unpacked into their
 * package and removed; installers run only with a valid publisher signature, then go. */
#include "transfer/complete.h"

#include <stdio.h>
#include <string.h>

#include "archive/zipfile.h"
#include "catalogue/catalogue.h"
#include "platform/platform.h"
#include "run/console.h"
#include "transfer/http.h"
#include "transfer/verify.h"

enum {
    CLEANUP_MAX_FAILURES = 120, /* failed deletions counted before the clean-up gives up */
    CLEANUP_PAUSE_MS = 1000,
    INSTALLER_SIGNATURE_CAPACITY = 1024
};

/* The minisign text of the installer being downloaded; "" when it could not be fetched. */
static char installerSignature[INSTALLER_SIGNATURE_CAPACITY];

void CURL_HTTP_FetchInstallerSignature(const char *address)
{
    char signatureAddress[UPD_ADDRESS_CAPACITY];
    UPD_FormatString(signatureAddress, sizeof signatureAddress, "%s.minisig", address);
    memset(installerSignature, 0, sizeof installerSignature);
    CURL_HTTP_StartMD5Checksum_Download(signatureAddress, installerSignature,
                                        sizeof installerSignature);
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED)
        memset(installerSignature, 0, sizeof installerSignature);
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

    FS_ExtractCompressedFile(packagePath, archivePath, entryName);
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
    int valid = file != NULL && UPD_VerifySignature(file, installerSignature, UPD_PUBLISHER_KEY,
                                                    reason, sizeof reason);
    if (!valid) {
        if (file != NULL) fclose(file);
        UPD_DeleteFile(program);
        UPD_Print("Error: installer %s failed signature verification (%s)\n", program, reason);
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
        if (RunInstaller(program)) {
            upd_transfer.installerStarted = 1;
            return 1;
        }
    }
    return 0;
}

int CURL_HTTP_AwaitInstallerCleanup(void)
{
    if (UPD_DeleteFile(upd_transfer.outputPath)) return 1;
    if (upd_transfer.deleteAttempts >= CLEANUP_MAX_FAILURES) return 1;
    UPD_Sleep(CLEANUP_PAUSE_MS);
    upd_transfer.deleteAttempts++;
    return 0;
}
