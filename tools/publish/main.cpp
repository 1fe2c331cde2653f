/* main.cpp: qv_publish's run: the checks that need no heavy work first, then the folder
 * written, listed (-dry-run) or compared with a server (-check). */
#include "base/console.h"
#include "base/settings.h"
#include "tools/publish/publish.h"

/* The address the updater hands to the browser for a new version of itself. */
static void PrintBrowserAddress(const PublishRequest *request)
{
    if (!request->browser) return;
    char address[UPD_ADDRESS_CAPACITY];
    UPD_ServerAddress(address, UPD_SELF_NAME);
    UPD_Print("An outdated updater hands the player's browser %s\n", address);
}

int main(int argc, char **argv)
{
    static PublishRequest request;
    if (!PUB_ParseArguments(argc, argv, &request)) return 1;
    if (request.help) {
        UPD_Print("%s", PUB_HELP_TEXT);
        return 0;
    }

    /* Everything that needs no heavy work first: the key, the release, the out folder. */
    char keyLine[KEY_LINE_CAPACITY];
    if (!PUB_ResolveKey(request.keyFile, keyLine, sizeof keyLine) ||
        !PUB_CheckRelease(&request, keyLine))
        return 1;
    if (request.checkUrl != NULL) return PUB_CheckServer(&request);

    static OutputPlan output;
    if (!PUB_PlanOutput(request.outDir, &output)) return 1;
    if (request.dryRun) {
        Workshop none = {NULL, 0};
        if (!PUB_PlanFolder(&request, &none, PUB_ListPlan, NULL)) return 1;
        PrintBrowserAddress(&request);
        UPD_Print("Dry run: nothing was written; without -dry-run this goes into %s\n",
                  output.outDir);
        return 0;
    }

    /* The folder is written beside -out and moved into place only when complete. */
    if (!PUB_CreateSiblingFolder(output.outDir, "publishing", output.tempDir,
                                 sizeof output.tempDir))
        return 1;
    Workshop workshop = {output.tempDir, 1};
    if (!PUB_PlanFolder(&request, &workshop, PUB_WritePlan, output.tempDir) ||
        !PUB_FinishFolder(&output)) {
        PUB_RemoveTree(output.tempDir);
        UPD_Print("Nothing was published.\n");
        return 1;
    }
    PrintBrowserAddress(&request);
    UPD_Print("Published into %s\n", output.outDir);
    return 0;
}
