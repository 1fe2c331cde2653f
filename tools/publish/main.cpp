/* main.cpp: qv_publish's run: the checks that need no heavy work first, then the folder
 * written with its signed manifest, listed (-dry-run), compared with a server (-check), or
 * the manifest renewed (-renew). */
#include "base/console.h"
#include "base/settings.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"

/* The address the updater hands to the browser for a new version of itself. */
static void PrintBrowserAddress(const PublishRequest *request)
{
    if (!request->browser) return;
    char address[UPD_ADDRESS_CAPACITY];
    UPD_ServerAddress(address, UPD_SELF_NAME);
    UPD_Print("An outdated updater hands the player's browser %s\n", address);
}

/* Settles the manifest to publish after the cheap checks: its release number and the key
 * that signs it. 1 with *number 0 when no manifest is written. */
static int SettleManifest(const PublishRequest *request, const OutputPlan *output,
                          const char *keyLine, long long *number, SecretKey *key)
{
    if (!PUB_SettleRelease(request, output, number)) return 0;
    if (request->secretFile == NULL) {
        UPD_Print("No -secret given: no release manifest is written; players' updaters will "
                  "take the unsigned road.\n");
        return 1;
    }
    return PUB_LoadSecretKey(request->secretFile, request->passwordFd, keyLine, key);
}

/* -dry-run: lists the folder, and with -secret shows the manifest, whose archives and patches
 * are made in a scratch folder to measure them. */
static int DryRun(const PublishRequest *request, const OutputPlan *output, const char *keyLine,
                  long long number, const SecretKey *key)
{
    static ReleaseManifest manifest;
    char scratch[PUBLISH_PATH_CAPACITY] = "";
    if (number != 0 && !PUB_MakeScratchFolder("dry-run", scratch, sizeof scratch)) return 0;
    Workshop workshop = {number != 0 ? scratch : NULL, 0};
    manifest.byHash = 1; /* as published: the served files are named by hash */
    int ok = PUB_PlanFolder(request, &workshop, number != 0 ? &manifest : NULL, PUB_ListPlan,
                            NULL) &&
             (number == 0 ||
              PUB_ShowSignedManifest(request, &manifest, number, key, keyLine, scratch));
    PUB_RemoveTree(scratch);
    if (!ok) return 0;
    PrintBrowserAddress(request);
    UPD_Print("Dry run: nothing was written; without -dry-run this goes into %s\n",
              output->outDir);
    return 1;
}

/* Writes the folder beside -out, with the signed manifest when number is not 0, and moves it
 * into place only when complete. */
static int Publish(const PublishRequest *request, OutputPlan *output, const char *keyLine,
                   long long number, const SecretKey *key)
{
    static ReleaseManifest manifest;
    if (!PUB_CreateSiblingFolder(output->outDir, "publishing", output->tempDir,
                                 sizeof output->tempDir))
        return 0;
    Workshop workshop = {output->tempDir, 1};
    /* The manifest names the served files by hash. Those files are written first and the
     * manifest (its signature, then itself) last: the order a server's copy must be made in
     * too, so that no manifest names a file not yet there. */
    manifest.byHash = 1;
    if (!PUB_PlanFolder(request, &workshop, number != 0 ? &manifest : NULL, PUB_WritePlan,
                        output->tempDir) ||
        (number != 0 &&
         (!PUB_WriteByHash(&manifest, output->tempDir,
                           output->replacing ? output->outDir : NULL) ||
          !PUB_WriteSignedManifest(request, &manifest, number, key, keyLine,
                                   output->tempDir))) ||
        !PUB_FinishFolder(output)) {
        PUB_RemoveTree(output->tempDir);
        UPD_Print("Nothing was published.\n");
        return 0;
    }
    PrintBrowserAddress(request);
    UPD_Print("Published into %s\n", output->outDir);
    return 1;
}

int main(int argc, char **argv)
{
    static PublishRequest request;
    argv = UPD_Utf8Arguments(argc, argv);
    if (!PUB_ParseArguments(argc, argv, &request)) return 1;
    if (request.help) {
        UPD_Print("%s", PUB_HELP_TEXT);
        return 0;
    }

    /* Everything that needs no heavy work first: the key, the release, the out folder, the
     * release number; then the secret key, whose password may be asked for. */
    char keyLine[KEY_LINE_CAPACITY];
    if (!PUB_ResolveKey(request.keyFile, keyLine, sizeof keyLine)) return 1;
    if (request.renew) return PUB_RenewManifest(&request, keyLine);
    if (!PUB_CheckRelease(&request, keyLine)) return 1;
    if (request.checkUrl != NULL) return PUB_CheckServer(&request, keyLine);

    static OutputPlan output;
    static SecretKey key;
    long long number = 0;
    if (!PUB_PlanOutput(request.outDir, &output) ||
        !SettleManifest(&request, &output, keyLine, &number, &key))
        return 1;
    int done = request.dryRun ? DryRun(&request, &output, keyLine, number, &key)
                              : Publish(&request, &output, keyLine, number, &key);
    PUB_ForgetSecretKey(&key);
    return done ? 0 : 1;
}
