/* patch.cpp: updates a package by a patch: fetches "<stem>.<local digest>.qvdelta", applies
 * it into a temporary file beside the package and renames the proven result over it. */
#include "run/patch.h"

#include <stdio.h>
#include <stdlib.h>

#include "archive/delta.h"
#include "base/console.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "catalogue/sigtext.h"
#include "platform/platform.h"
#include "transfer/http.h"

/* Ends the run on an interrupt noted while a patch was applied: the result and the patch go,
 * and the package stays as it was. */
[[noreturn]] static void CancelPatch(const char *resultPath, const char *patchPath)
{
    UPD_DeleteFile(resultPath);
    UPD_DeleteFile(patchPath);
    UPD_Print("\nCancelled: nothing was replaced; the download resumes on the next run.\n");
    UPD_DeferInterrupts(0);
    UPD_EndRun(130);
}

int UPD_PatchPackage(const UpdateItem *item, const PatchPlan *plan)
{
    char address[UPD_ADDRESS_CAPACITY], patchPath[UPD_PATH_CAPACITY];
    UPD_ServerAddress(address, plan->fetchName != NULL ? plan->fetchName : plan->name);
    UPD_FormatString(patchPath, sizeof patchPath, "data/%s", plan->name);

    /* A patch is often far below a megabyte: it is said in kilobytes then, not as 0.00MB. */
    if (plan->size < 1048576)
        UPD_Print("Fetching a patch of %.2fKB...\n", (double)plan->size / 1024.0);
    else
        UPD_Print("Fetching a patch of %.2fMB...\n", (double)plan->size / 1048576.0);
    DownloadRequest asked = DownloadRequest();
    asked.kind = DOWNLOAD_PATCH;
    asked.sizeLimit = plan->size;
    asked.digest = plan->digest;
    CURL_HTTP_StartDownload(address, patchPath, &asked);
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED) return 0; /* its line is printed */

    /* From here to the end an interrupt only ends the run once the patch and the result
     * are gone, and before anything is replaced. */
    UPD_DeferInterrupts(1);
    /* The result is written beside the package and proven before it takes its place. */
    char resultPath[UPD_PATH_CAPACITY], reason[FS_PATCH_REASON_CAPACITY];
    FILE *result = UPD_CreateTempBeside(item->localPath, resultPath, sizeof resultPath);
    int applied = 0;
    if (result == NULL) {
        UPD_SystemErrorText(reason, sizeof reason);
    } else {
        fclose(result);
        /* Without a size for the result, the bound of the old package holds. */
        applied = FS_ApplyProvenPatch(item->localPath, patchPath, resultPath,
                                      plan->resultDigest, plan->resultSize, reason,
                                      sizeof reason) == 0;
        if (UPD_Interrupted()) CancelPatch(resultPath, patchPath);
        if (applied && !UPD_ReplaceFile(resultPath, item->localPath)) {
            UPD_SystemErrorText(reason, sizeof reason);
            applied = 0;
        }
        if (!applied) UPD_DeleteFile(resultPath);
    }
    UPD_DeleteFile(patchPath);
    UPD_DeferInterrupts(0);
    if (!applied)
        UPD_Print("Error: could not patch %s: %s; it was left as it was\n", item->localPath,
                  reason);
    else
        UPD_Print("[I] %s updated by a patch\n", item->localPath);
    return applied;
}
