/* manifest.cpp: the signed release manifest of a published folder: its release number, its
 * expiry, the two files written and proven as the updater reads them, and -renew. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/console.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"
#include "transfer/verify.h"

enum { SECONDS_PER_DAY = 86400 };

static const char kSignatureSuffix[] = ".minisig";

/* Reads the manifest in folder, when there is one: *present 1 and manifest filled. 0 after an
 * "Error: " line when it is there but unreadable. text (UPD_MANIFEST_LIMIT + 2 bytes) gets
 * its bytes. */
static int ReadFolderManifest(const char *folder, char *text, ReleaseManifest *manifest,
                              int *present)
{
    char path[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(path, sizeof path, "%s/%s", folder, UPD_MANIFEST_NAME);
    *present = PUB_IsRegularFile(path);
    if (!*present) return 1;
    if (!PUB_ReadSmallFile(path, text, UPD_MANIFEST_LIMIT + 2) ||
        strlen(text) > UPD_MANIFEST_LIMIT ||
        !UPD_ParseManifest(text, strlen(text), manifest))
        return PUB_Refuse("%s is no release manifest this version can read\n", path);
    return 1;
}

/* The number of days -expires asked for. */
static int ExpiresDays(const PublishRequest *request)
{
    return request->expiresDays != 0 ? request->expiresDays : EXPIRES_DAYS_DEFAULT;
}

int PUB_SettleRelease(const PublishRequest *request, const OutputPlan *output,
                      long long *number)
{
    static char text[UPD_MANIFEST_LIMIT + 2];
    static ReleaseManifest previous;
    *number = 0;
    int present = 0;
    if (output->replacing && !ReadFolderManifest(output->outDir, text, &previous, &present))
        return 0;
    if (request->secretFile == NULL) {
        /* An updater that has seen a signed manifest refuses a server without one. */
        if (present)
            return PUB_Refuse("-out %s serves a signed release manifest (release %lld): "
                              "players' updaters that saw it refuse a folder without one; give "
                              "-secret FILE\n",
                              output->outDir, previous.release);
        return 1;
    }
    long long floor = present ? previous.release : 0;
    if (request->number != 0 && request->number <= floor)
        return PUB_Refuse("-number %lld is not above release %lld of the manifest in %s: "
                          "players' updaters take only a higher release\n",
                          request->number, floor, output->outDir);
    *number = request->number != 0 ? request->number : floor + 1;
    return 1;
}

/* Fills the manifest's release number and an expiry -expires days from now. */
static void Stamp(const PublishRequest *request, ReleaseManifest *manifest, long long number,
                  long long now)
{
    manifest->release = number;
    manifest->expires = now + (long long)ExpiresDays(request) * SECONDS_PER_DAY;
    UPD_FormatUtcTime(manifest->expires, manifest->expiresText);
    /* A renewal keeps the mirrors of the manifest it renews. */
    if (request->mirrorCount > 0) {
        memcpy(manifest->mirrors, request->mirrors, sizeof manifest->mirrors);
        manifest->mirrorCount = request->mirrorCount;
    }
}

/* Writes the text of manifest into text (UPD_MANIFEST_LIMIT + 1 bytes) and signs it into
 * signature (SIGNATURE_WRITTEN_CAPACITY bytes). */
static int TextAndSignature(const ReleaseManifest *manifest, const SecretKey *key,
                            long long now, char *text, char *signature)
{
    int length = UPD_WriteManifest(manifest, text, UPD_MANIFEST_LIMIT + 1);
    if (length < 0)
        return PUB_Refuse("the release manifest would pass the %d bytes the updater takes\n",
                          UPD_MANIFEST_LIMIT);
    return PUB_SignText(key, text, (size_t)length, UPD_MANIFEST_NAME, now, signature,
                        SIGNATURE_WRITTEN_CAPACITY);
}

/* Verifies the manifest written at path against signature with keyLine's keys, as every
 * updater will (its trusted comment names release.manifest as it was made). */
static int VerifyWritten(const char *path, const char *signature, const char *keyLine)
{
    FILE *file = UPD_OpenFile(path, "rb");
    if (file == NULL) return PUB_Refuse("cannot read %s\n", path);
    char reason[UPD_REASON_CAPACITY];
    int valid = UPD_VerifySignature(file, signature, keyLine, reason, sizeof reason);
    fclose(file);
    if (!valid)
        return PUB_Refuse("the signature made for %s does not verify (%s): the updaters would "
                          "refuse it\n",
                          path, reason);
    return 1;
}

/* Writes the manifest and its signature into folder and verifies them. */
static int WriteIntoFolder(const char *folder, const char *text, const char *signature,
                           const char *keyLine)
{
    char path[PUBLISH_PATH_CAPACITY], signaturePath[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(path, sizeof path, "%s/%s", folder, UPD_MANIFEST_NAME);
    UPD_FormatString(signaturePath, sizeof signaturePath, "%s%s", path, kSignatureSuffix);
    /* The signature first: a copy of the folder made in this order never holds a manifest
     * without the signature of its release. */
    return PUB_WriteTextFile(signaturePath, signature) && PUB_WriteTextFile(path, text) &&
           VerifyWritten(path, signature, keyLine);
}

int PUB_WriteSignedManifest(const PublishRequest *request, ReleaseManifest *manifest,
                            long long number, const SecretKey *key, const char *keyLine,
                            const char *folder)
{
    static char text[UPD_MANIFEST_LIMIT + 1];
    char signature[SIGNATURE_WRITTEN_CAPACITY];
    long long now = (long long)time(NULL);
    Stamp(request, manifest, number, now);
    if (!TextAndSignature(manifest, key, now, text, signature) ||
        !WriteIntoFolder(folder, text, signature, keyLine))
        return 0;
    int files = 0;
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) files += manifest->files[i].listed;
    UPD_Print("%-*s release %lld, expires %s: %d files, %d served\n", LISTING_WIDTH,
              UPD_MANIFEST_NAME, manifest->release, manifest->expiresText, files,
              manifest->servedCount);
    UPD_Print("%s%s signed by key %s\n", UPD_MANIFEST_NAME, kSignatureSuffix, key->id);
    return 1;
}

int PUB_ShowSignedManifest(const PublishRequest *request, ReleaseManifest *manifest,
                           long long number, const SecretKey *key, const char *keyLine,
                           const char *scratch)
{
    static char text[UPD_MANIFEST_LIMIT + 1];
    char signature[SIGNATURE_WRITTEN_CAPACITY];
    long long now = (long long)time(NULL);
    Stamp(request, manifest, number, now);
    if (!TextAndSignature(manifest, key, now, text, signature) ||
        !WriteIntoFolder(scratch, text, signature, keyLine))
        return 0;
    UPD_Print("%s, signed by key %s, would read:\n%s", UPD_MANIFEST_NAME, key->id, text);
    return 1;
}

/* Writes text into a new temporary file beside target. 1 with its path in tempPath. */
static int WriteBeside(const char *target, const char *text, char *tempPath, int capacity)
{
    FILE *file = UPD_CreateTempBeside(target, tempPath, capacity);
    if (file == NULL) return PUB_Refuse("cannot create a file beside %s\n", target);
    size_t length = strlen(text);
    int written = fwrite(text, 1, length, file) == length;
    if (!UPD_CloseSynced(file) || !written) {
        PUB_Refuse("cannot write %s\n", tempPath);
        UPD_DeleteFile(tempPath);
        tempPath[0] = '\0';
        return 0;
    }
    return 1;
}

int PUB_RenewManifest(const PublishRequest *request, const char *keyLine)
{
    static OutputPlan output;
    static char text[UPD_MANIFEST_LIMIT + 2];
    static ReleaseManifest manifest;
    if (!PUB_PlanOutput(request->outDir, &output)) return 1;
    int present = 0;
    if (!output.replacing)
        return !PUB_Refuse("-renew: %s is no folder qv_publish wrote\n", output.outDir);
    if (!ReadFolderManifest(output.outDir, text, &manifest, &present)) return 1;
    if (!present)
        return !PUB_Refuse("-renew: %s holds no %s: publish with -secret first\n",
                           output.outDir, UPD_MANIFEST_NAME);

    /* Only a manifest that is the publisher's is signed again. */
    char path[PUBLISH_PATH_CAPACITY], signaturePath[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(path, sizeof path, "%s/%s", output.outDir, UPD_MANIFEST_NAME);
    UPD_FormatString(signaturePath, sizeof signaturePath, "%s%s", path, kSignatureSuffix);
    char oldSignature[SIGNATURE_TEXT_LIMIT + 1];
    if (!PUB_ReadSmallFile(signaturePath, oldSignature, sizeof oldSignature))
        return !PUB_Refuse("-renew: cannot read %s\n", signaturePath);
    FILE *file = UPD_OpenFile(path, "rb");
    char reason[UPD_REASON_CAPACITY] = "cannot read it";
    int valid = file != NULL &&
                UPD_VerifySignature(file, oldSignature, keyLine, reason, sizeof reason) &&
                UPD_SignatureNamesFile(oldSignature, UPD_MANIFEST_NAME);
    if (file != NULL) fclose(file);
    if (!valid)
        return !PUB_Refuse("-renew: %s does not verify against its signature (%s): it is not "
                           "signed again\n",
                           path, reason);
    long long previous = manifest.release;
    if (request->number != 0 && request->number <= previous)
        return !PUB_Refuse("-number %lld is not above release %lld of the manifest in %s: "
                           "players' updaters take only a higher release\n",
                           request->number, previous, output.outDir);
    char previousExpiry[UPD_EXPIRES_TEXT_CAPACITY];
    UPD_FormatString(previousExpiry, sizeof previousExpiry, "%s", manifest.expiresText);

    static SecretKey key;
    if (!PUB_LoadSecretKey(request->secretFile, request->passwordFd, keyLine, &key)) return 1;
    static char newText[UPD_MANIFEST_LIMIT + 1];
    char signature[SIGNATURE_WRITTEN_CAPACITY];
    long long now = (long long)time(NULL);
    Stamp(request, &manifest, request->number != 0 ? request->number : previous + 1, now);
    int ok = TextAndSignature(&manifest, &key, now, newText, signature);
    char keyId[UPD_KEY_ID_CAPACITY];
    UPD_FormatString(keyId, sizeof keyId, "%s", key.id);
    PUB_ForgetSecretKey(&key);
    if (!ok) return 1;

    /* Both files are complete and proven beside their targets before either is replaced. */
    char tempManifest[PUBLISH_PATH_CAPACITY] = "", tempSignature[PUBLISH_PATH_CAPACITY] = "";
    ok = WriteBeside(path, newText, tempManifest, sizeof tempManifest) &&
         WriteBeside(signaturePath, signature, tempSignature, sizeof tempSignature) &&
         VerifyWritten(tempManifest, signature, keyLine);
    /* The manifest first, then its signature. The updater fetches the manifest, then the
     * signature: a reader whose two fetches straddle the renames gets a pair that does not
     * verify in either order, and refuses that one run without changing anything; with the
     * manifest first, the only other such reader is one whose two fetches both fall between
     * the two renames (with the signature first, one whose manifest fetch alone does). */
    if (ok && !UPD_ReplaceFile(tempManifest, path))
        ok = PUB_Refuse("cannot replace %s\n", path);
    if (ok && !UPD_ReplaceFile(tempSignature, signaturePath))
        return !PUB_Refuse("cannot replace %s, whose manifest is renewed already: move %s "
                           "over it by hand\n",
                           signaturePath, tempSignature);
    if (!ok) {
        if (tempManifest[0] != '\0') UPD_DeleteFile(tempManifest);
        if (tempSignature[0] != '\0') UPD_DeleteFile(tempSignature);
        return 1;
    }
    UPD_Print("Renewed %s: release %lld (was %lld), expires %s (was %s), signed by key %s\n",
              path, manifest.release, previous, manifest.expiresText, previousExpiry, keyId);
    return 0;
}
