/* check.cpp: fetches an item's signature (and for executables its download name) from the
 * update server, compares it with the local digest, and offers the download. */
#include "run/check.h"

#include <string.h>
#include <strings.h>

#include "base/console.h"
#include "base/outcome.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "catalogue/digest.h"
#include "catalogue/manifest.h"
#include "catalogue/sigtext.h"
#include "platform/platform.h"
#include "run/patch.h"
#include "run/release.h"
#include "transfer/http.h"

enum {
    SIGNATURE_DIGITS = 32,
    DIGEST_TEXT_CAPACITY = 36,
    INSTALLER_SIGNATURE_CAPACITY = 1024 /* a .minisig of 1024 bytes or more is refused */
};

/* What the check of one record learns on the way, handed from step to step. */
struct ItemCheck {
    UpdateItem *item;       /* the record; its buffers hold the fetched texts */
    int localCopyRead;      /* 1 when its local copy was read (its digest is valid) */
    long long offeredPatch; /* bytes of the patch from that copy its text offers; 0 = none */
};

static void UPD_FetchSignature(ItemCheck *check);
static void UPD_FetchDownloadName(UpdateItem *item);
static void UPD_OfferDownload(ItemCheck *check, int isExecutable);

void UPD_CheckItem(UpdateItem *item, int present)
{
    ItemCheck check = {item, present, 0};
    UPD_Print("%s: ", item->name);
    if (!present) {
        UPD_Print("File missing!  ");
        if (UPD_IsExecutableKind(item->kind)) {
            UPD_Print("\nPlease run %s from your root Quorvalin directory!\n", UPD_SELF_NAME);
            UPD_ExitWithKeypress();
        }
        UPD_OfferDownload(&check, 0);
        return;
    }
    UPD_FetchSignature(&check);
    if (item->downloadName[0] == '\0') {
        UPD_DebugPrint("Download URL invalid!\n");
        UPD_NoteFailure();
        return;
    }
    if (UPD_CompareSignature(item)) return;
    /* The name the server gave decides: one without ".exe" or ".EXE" is no executable. */
    UPD_OfferDownload(&check, UPD_NamesExecutable(item->downloadName));
}

/* Fetches the signature text into item->signature (cut after 32 characters; "" when it
 * could not be fetched) and, for executables, the download name. */
static void UPD_FetchSignature(ItemCheck *check)
{
    UpdateItem *item = check->item;
    char address[UPD_ADDRESS_CAPACITY];
    memset(item->signature, 0, sizeof item->signature);
    UPD_ServerAddress(address, item->signatureFile);
    CURL_HTTP_StartMD5Checksum_Download(address, item->signature, sizeof item->signature);
    /* A text that does not begin with a digest (a login page, an empty answer) is no
     * signature: as good as none arrived. */
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED ||
        !UPD_ParseDigestText(item->signature, NULL)) {
        memset(item->signature, 0, sizeof item->signature);
        return;
    }
    /* Lines after the digest may offer patches; only one from this copy's digest counts. */
    long long patchSize = 0;
    if (check->localCopyRead && !UPD_IsExecutableKind(item->kind) &&
        UPD_FindPatchOffer(item->signature, item->localDigest, &patchSize))
        check->offeredPatch = patchSize;
    item->signature[SIGNATURE_DIGITS] = '\0';
    UPD_FetchDownloadName(item);
}

/* Fetches an executable's download name into item->downloadName; zeros when the fetch
 * failed or the text names no bare file name. Data files keep their built-in name. */
static void UPD_FetchDownloadName(UpdateItem *item)
{
    if (!UPD_IsExecutableKind(item->kind)) return;
    char textName[UPD_PATH_CAPACITY];
    UPD_NameTextFile(item->signatureFile, textName, sizeof textName);
    char address[UPD_ADDRESS_CAPACITY];
    UPD_ServerAddress(address, textName);

    CURL_HTTP_StartMD5Checksum_Download(address, item->downloadName, sizeof item->downloadName);
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED) {
        memset(item->downloadName, 0, sizeof item->downloadName);
        return;
    }
    UPD_TrimDownloadName(item->downloadName, sizeof item->downloadName);
}

void UPD_TrimDownloadName(char *name, int capacity)
{
    UPD_CutNameText(name, capacity);
    /* A file of the game is never a download target of an executable record; the updater's
     * own name, exactly, stays: it is handed to the browser. */
    int usable = UPD_IsBareFileName(name) &&
                 (strcmp(name, UPD_SELF_NAME) == 0 || !UPD_NamesCatalogueFile(name));
    if (!usable) memset(name, 0, (size_t)capacity);
}

int UPD_CompareSignature(UpdateItem *item)
{
    char digits[DIGEST_TEXT_CAPACITY];
    UPD_DigestToText(item->localDigest, digits);
    if (item->signature[0] == '\0') {
        UPD_Print("No HTTP Signature!\n");
        UPD_NoteFailure();
        return 1;
    }
    /* -force repairs the game's files; the updater itself is offered only when it differs,
     * or a forced run would hand it to the browser every time and never reach them. */
    int forced = upd_options.force && item->kind != ITEM_SELF;
    if (forced || strcasecmp(digits, item->signature) != 0) {
        UPD_Print("File mismatch!  ");
        return 0;
    }
    UPD_Print("No updates available.\n");
    return 1;
}

/* Fetches "<address>.minisig" into signature (capacity bytes). 1 when it arrived; 0 with
 * signature "" when it could not be fetched (nothing printed: the caller says what it means).
 * Runs before the installer's own transfer, while the one transfer slot is free. */
static int FetchInstallerSignature(const char *address, char *signature, int capacity)
{
    char signatureAddress[UPD_ADDRESS_CAPACITY];
    UPD_FormatString(signatureAddress, sizeof signatureAddress, "%s.minisig", address);
    memset(signature, 0, (size_t)capacity);
    CURL_HTTP_StartTextFetch(signatureAddress, signature, capacity, 1);
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED) memset(signature, 0, (size_t)capacity);
    return signature[0] != '\0';
}

/* The private folder of the installer being downloaded, "" = none. A fatal stop while the
 * download starts removes it on the way out. */
static char pendingFolder[UPD_PATH_CAPACITY];

static void RemovePendingFolder(void)
{
    if (pendingFolder[0] != '\0') UPD_RemovePrivateFolder(pendingFolder);
    pendingFolder[0] = '\0';
}

/* Downloads the installer name that the catalogue record named record offers, from address,
 * only when its signature is on the server and the updater trusts a publisher key, into a new
 * folder that only this user can write; the completion step checks it there against what
 * already ran for that record, runs it and removes the folder. The download itself is kept
 * in the game folder as "NAME.qvpart" until it is whole, so that it resumes like a package;
 * only the finished file is copied into the private folder. */
static void DownloadInstaller(const char *record, const char *name, const char *address,
                              const ManifestServed *listed)
{
    if (UPD_PUBLISHER_KEY[0] == '\0') {
        UPD_Print("Error: installer %s was not downloaded: this updater trusts no publisher "
                  "key.\n",
                  name);
        UPD_NoteCause(CAUSE_INSTALLER, 0, 0, "this updater trusts no publisher key");
        UPD_NoteFailure();
        return;
    }
    char signature[INSTALLER_SIGNATURE_CAPACITY];
    if (!FetchInstallerSignature(address, signature, sizeof signature)) {
        UPD_Print("Error: installer %s has no signature on the server; it was not "
                  "downloaded.\n",
                  name);
        UPD_NoteCause(CAUSE_INSTALLER, 0, 0, "it has no signature on the server");
        UPD_NoteFailure();
        return;
    }
    /* The folder's path leaves room for "/" and the name (at most 63 bytes). */
    if (!UPD_MakePrivateFolder(pendingFolder, UPD_PATH_CAPACITY - UPD_DOWNLOAD_NAME_CAPACITY)) {
        pendingFolder[0] = '\0';
        UPD_Print("Error: installer %s was not downloaded: no private folder for it\n", name);
        UPD_PrintSystemError();
        UPD_NoteCause(CAUSE_NOT_WRITABLE, 0, 0, "the temporary folder");
        UPD_NoteFailure();
        return;
    }
    UPD_AtShutdown(RemovePendingFolder);
    char target[UPD_PATH_CAPACITY];
    UPD_FormatString(target, sizeof target, "%s/%s", pendingFolder, name);
    DownloadRequest asked = DownloadRequest();
    asked.kind = DOWNLOAD_INSTALLER;
    asked.installerSignature = signature;
    /* Listed in the release manifest: the installer must also be the file it lists. */
    ExpectedDigest digest;
    if (listed != NULL) {
        UPD_ExpectSha256(listed->sha256, &digest);
        asked.digest = &digest;
        asked.sizeLimit = listed->size;
    }
    asked.recordName = record;
    asked.shownName = name;
    asked.partialBeside = name;
    CURL_HTTP_StartDownload(address, target, &asked);
    /* A failed download never reaches the completion step, which removes the folder. */
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED) {
        UPD_RemovePrivateFolder(pendingFolder);
        UPD_NoteFailure();
    }
    pendingFolder[0] = '\0';
}

/* Asks whether name (size bytes; -1 = not known) may be downloaded: 1 under -auto or for a
 * "y". On a terminal the size is said when known, keys typed before the question are
 * dropped, and the answer is shown ("y" or "n"); piped input is read as it comes. */
static int AskToDownload(const char *name, long long size)
{
    int terminal = UPD_OnTerminal();
    if (terminal && size >= 0)
        UPD_Print("Do you want download %s (%.2fMB)? y/n", name, (double)size / 1048576.0);
    else
        UPD_Print("Do you want download %s? y/n", name);
    if (upd_options.autoMode) {
        UPD_Print("\n");
        return 1;
    }
    if (terminal) UPD_DiscardTypedKeys();
    int key = UPD_ReadKey();
    int yes = key == 'y' || key == 'Y';
    if (terminal) UPD_Print(yes ? " y" : " n");
    UPD_Print("\n");
    if (!yes) UPD_NoteResult(RESULT_DECLINED);
    return yes;
}

/* Describes the update, asks (unless -auto) and downloads on consent. */
static void UPD_OfferDownload(ItemCheck *check, int isExecutable)
{
    UpdateItem *item = check->item;
    if (item->description != NULL && item->description[0] != '\0')
        UPD_Print("\nFile Description: %s\n", item->description);
    if (item->downloadName[0] == '\0') {
        UPD_DebugPrint("Download URL invalid!\n");
        UPD_NoteFailure();
        return;
    }
    if (!AskToDownload(item->downloadName, -1)) return;
    /* A missing data file is fetched only against its signature, like a present one. */
    if (!isExecutable && item->signature[0] == '\0') {
        UPD_FetchSignature(check);
        if (item->signature[0] == '\0') {
            UPD_Print("No HTTP Signature!\n");
            UPD_NoteFailure();
            return;
        }
    }
    if (!isExecutable) UPD_MakeDirectory("data");
    /* An outdated package is patched when its text offers a patch from it, unless -force
     * asks for the whole file; a patch that fails leaves the whole file to fetch. */
    if (!isExecutable && check->offeredPatch > 0 && !upd_options.force) {
        char name[UPD_PATH_CAPACITY];
        UPD_PatchFileName(item->signatureFile, item->localDigest, name, sizeof name);
        ExpectedDigest result;
        UPD_ExpectMd5Text(item->signature, &result);
        /* The text names no size for the result. */
        PatchPlan plan = {name, check->offeredPatch, NULL, &result, -1, NULL};
        if (UPD_PatchPackage(item, &plan)) return;
    }

    char address[UPD_ADDRESS_CAPACITY];
    UPD_ServerAddress(address, item->downloadName);
    /* The updater's own file goes to the browser; any other executable is an installer. */
    if (isExecutable && strcmp(item->downloadName, UPD_SELF_NAME) != 0) {
        if (UPD_IsInstallerName(item->downloadName)) {
            DownloadInstaller(item->name, item->downloadName, address, NULL);
        } else {
            UPD_DebugPrint("Download URL invalid!\n");
            UPD_NoteFailure();
        }
        return;
    }
    char target[UPD_DOWNLOAD_NAME_CAPACITY];
    if (isExecutable) UPD_FormatString(target, sizeof target, "%s", item->downloadName);
    else UPD_FormatString(target, sizeof target, "data/%s", item->downloadName);
    DownloadRequest asked = DownloadRequest();
    ExpectedDigest digest;
    if (!UPD_IsExecutableKind(item->kind)) {
        /* A package must be the file its signature names; a zipped one once unpacked. */
        UPD_ExpectMd5Text(item->signature, &digest);
        if (item->kind == ITEM_ZIPPED_PACKAGE) {
            asked.kind = DOWNLOAD_ARCHIVE;
            asked.unpackedDigest = &digest;
        } else {
            asked.kind = DOWNLOAD_PACKAGE;
            asked.digest = &digest;
        }
    } else {
        /* A name an executable record gives that is no installer has no proof but its
         * length; a zip of that name is unpacked in the data folder all the same. */
        asked.kind = strstr(target, ".zip") != NULL ? DOWNLOAD_ARCHIVE : DOWNLOAD_FILE;
    }
    CURL_HTTP_StartDownload(address, target, &asked);
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED) UPD_NoteFailure();
}

/* ---- The manifest road: every record judged by the verified release manifest ---------- */

/* What the manifest serves to bring the record at index up to date: an installer or the
 * browser's file for an executable, the package or its archive for a package. NULL = none. */
static const ManifestServed *ServedFor(const ReleaseManifest *manifest, int index)
{
    const UpdateItem *item = &UpdateCatalogue[index];
    static const ServedKind executable[] = {SERVED_INSTALLER, SERVED_BROWSER};
    static const ServedKind package[] = {SERVED_PACKAGE, SERVED_ARCHIVE};
    const ServedKind *kinds = UPD_IsExecutableKind(item->kind) ? executable : package;
    for (int k = 0; k < 2; k++) {
        const ManifestServed *served = UPD_FindServed(manifest, index, kinds[k], NULL);
        if (served != NULL) return served;
    }
    return NULL;
}

/* 1 when the manifest lists a patch for the record at index, from whatever file. */
static int PatchListed(const ReleaseManifest *manifest, int index)
{
    for (int i = 0; i < manifest->servedCount; i++)
        if (manifest->served[i].record == index && manifest->served[i].kind == SERVED_PATCH)
            return 1;
    return 0;
}

/* Downloads what served names for the package item, held to the manifest: a patch from the
 * local copy (sha256 valid when localRead) when one is listed and -force is not given, else
 * the package or its archive. */
static void DownloadListedPackage(UpdateItem *item, const ReleaseManifest *manifest,
                                  const ManifestServed *served, int localRead,
                                  const unsigned char *localSha256)
{
    int index = (int)(item - UpdateCatalogue);
    const ManifestFile *file = &manifest->files[index];
    ExpectedDigest result;
    UPD_ExpectSha256(file->sha256, &result);
    UPD_MakeDirectory("data");
    const ManifestServed *patch =
        localRead ? UPD_FindServed(manifest, index, SERVED_PATCH, localSha256) : NULL;
    if (patch != NULL && !upd_options.force) {
        ExpectedDigest patchDigest;
        UPD_ExpectSha256(patch->sha256, &patchDigest);
        char patchFetched[UPD_FETCH_NAME_CAPACITY];
        UPD_ServedFetchName(manifest, patch, patchFetched, sizeof patchFetched);
        PatchPlan plan = {patch->name, patch->size, &patchDigest, &result, file->size,
                          patchFetched};
        if (UPD_PatchPackage(item, &plan)) return;
    }
    char address[UPD_ADDRESS_CAPACITY], target[UPD_PATH_CAPACITY];
    char fetched[UPD_FETCH_NAME_CAPACITY];
    UPD_ServedFetchName(manifest, served, fetched, sizeof fetched);
    UPD_ServerAddress(address, fetched);
    DownloadRequest asked = DownloadRequest();
    ExpectedDigest own;
    asked.sizeLimit = served->size;
    if (served->kind == SERVED_ARCHIVE) {
        /* The archive is proven whole before it is unpacked, its package again after. */
        UPD_ExpectSha256(served->sha256, &own);
        asked.kind = DOWNLOAD_ARCHIVE;
        asked.digest = &own;
        asked.unpackedDigest = &result;
        asked.unpackedSize = file->size;
        /* Kept under the package's own stem, which names the package it unpacks into. */
        char stem[UPD_PATH_CAPACITY];
        UPD_StripExtension(item->localPath, stem);
        UPD_FormatString(target, sizeof target, "%s.zip", stem);
    } else {
        /* A package served as it is must be the very file a player ends with. */
        asked.kind = DOWNLOAD_PACKAGE;
        asked.digest = &result;
        UPD_FormatString(target, sizeof target, "%s", item->localPath);
    }
    CURL_HTTP_StartDownload(address, target, &asked);
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED) UPD_NoteFailure();
}

/* The packages' local SHA-256 digests, taken together when the first package's turn comes:
 * on two threads, which halves a run that finds them current. Not before: an installer that
 * ran for an executable record may have changed them. */
static struct {
    int taken;                                                  /* 1 once hashed */
    int read[UPD_CATALOGUE_RECORDS];                            /* 1 = sha256 valid */
    unsigned char sha256[UPD_CATALOGUE_RECORDS][UPD_SHA256_SIZE];
} packageHashes;

/* Hashes, in one go, the local copy of every package record from first on whose SHA-256 its
 * check will need: one of the listed size, or one a listed patch may apply to. Records
 * before first were checked already (and may have just been replaced). */
static void HashPackagesAhead(const ReleaseManifest *manifest, int first)
{
    const char *paths[UPD_CATALOGUE_RECORDS];
    long long sizes[UPD_CATALOGUE_RECORDS];
    int records[UPD_CATALOGUE_RECORDS], count = 0;
    for (int i = first; UpdateCatalogue[i].name != NULL; i++) {
        const UpdateItem *item = &UpdateCatalogue[i];
        long long size = UPD_FileSize(item->localPath);
        if (UPD_IsExecutableKind(item->kind) || !manifest->files[i].listed || size < 0) continue;
        if (size != manifest->files[i].size && !PatchListed(manifest, i)) continue;
        paths[count] = item->localPath;
        sizes[count] = size;
        records[count++] = i;
    }
    unsigned char sha256[UPD_CATALOGUE_RECORDS][UPD_SHA256_SIZE];
    int read[UPD_CATALOGUE_RECORDS];
    UPD_Sha256FilesCached(paths, sizes, count, sha256, read);
    for (int k = 0; k < count; k++) {
        packageHashes.read[records[k]] = read[k];
        memcpy(packageHashes.sha256[records[k]], sha256[k], UPD_SHA256_SIZE);
    }
    packageHashes.taken = 1;
}

/* The SHA-256 of the file at path into sha256, from the digest cache when it may answer.
 * 1 when it was read. */
static int Sha256OfFile(const char *path, unsigned char *sha256)
{
    int read = 0;
    UPD_Sha256FilesCached(&path, NULL, 1, (unsigned char(*)[UPD_SHA256_SIZE])sha256, &read);
    return read;
}

/* The SHA-256 of the local copy of the record at index into sha256: a package's as hashed
 * ahead, an executable's now. 1 when it was read. */
static int LocalSha256(const ReleaseManifest *manifest, int index, unsigned char *sha256)
{
    const UpdateItem *item = &UpdateCatalogue[index];
    if (UPD_IsExecutableKind(item->kind)) return Sha256OfFile(item->localPath, sha256);
    if (!packageHashes.taken) HashPackagesAhead(manifest, index);
    if (!packageHashes.read[index]) return Sha256OfFile(item->localPath, sha256);
    memcpy(sha256, packageHashes.sha256[index], UPD_SHA256_SIZE);
    return 1;
}

void UPD_CheckListedItem(UpdateItem *item, const ReleaseManifest *manifest)
{
    int index = (int)(item - UpdateCatalogue);
    const ManifestFile *file = &manifest->files[index];
    /* -showfile still shows each file's MD5, as the signature texts give it. */
    if (upd_options.showFile) UPD_DigestLocalFile(item);
    long long size = UPD_FileSize(item->localPath);
    const ManifestServed *served = ServedFor(manifest, index);
    /* The name is the record's offer, as the name text gives it on the unsigned road: an
     * installer partial of another name is then no longer offered. */
    UPD_FormatString(item->downloadName, sizeof item->downloadName, "%s",
                     served != NULL ? served->name : "");
    UPD_Print("%s: ", item->name);
    int localRead = 0;
    unsigned char localSha256[UPD_SHA256_SIZE];
    if (size < 0) {
        UPD_Print("File missing!  ");
        if (UPD_IsExecutableKind(item->kind)) {
            UPD_Print("\nPlease run %s from your root Quorvalin directory!\n", UPD_SELF_NAME);
            UPD_ExitWithKeypress();
        }
    } else {
        if (!file->listed) {
            UPD_Print("No HTTP Signature!\n");
            UPD_NoteFailure();
            return;
        }
        /* A size other than the listed one is a mismatch without reading a byte, unless a
         * patch is listed for the record: the local file's SHA-256 picks the patch from it. */
        int sameSize = size == file->size;
        localRead = (sameSize || PatchListed(manifest, index)) &&
                    LocalSha256(manifest, index, localSha256);
        int current = sameSize && localRead &&
                      memcmp(localSha256, file->sha256, UPD_SHA256_SIZE) == 0;
        if (current && (!upd_options.force || item->kind == ITEM_SELF)) {
            UPD_Print("No updates available.\n");
            return;
        }
        UPD_Print("File mismatch!  ");
    }

    if (item->description != NULL && item->description[0] != '\0')
        UPD_Print("\nFile Description: %s\n", item->description);
    if (served == NULL) {
        UPD_DebugPrint("Download URL invalid!\n");
        UPD_NoteFailure();
        return;
    }
    if (!AskToDownload(served->name, served->size)) return;
    if (!file->listed) {
        UPD_Print("No HTTP Signature!\n");
        UPD_NoteFailure();
        return;
    }
    char address[UPD_ADDRESS_CAPACITY];
    if (served->kind == SERVED_BROWSER) {
        /* The updater's own new version goes to the browser, as on the unsigned road, by its
         * plain name: the browser saves it under the last part of the address. */
        UPD_ServerAddress(address, served->name);
        CURL_HTTP_StartDownload(address, UPD_SELF_NAME, NULL);
        return;
    }
    /* Fetched by the name the manifest's layout gives it (its signature beside it, for an
     * installer); shown, and kept while it arrives, by its plain name. */
    char fetched[UPD_FETCH_NAME_CAPACITY];
    UPD_ServedFetchName(manifest, served, fetched, sizeof fetched);
    UPD_ServerAddress(address, fetched);
    if (served->kind == SERVED_INSTALLER) {
        if (UPD_IsInstallerName(served->name)) {
            DownloadInstaller(item->name, served->name, address, served);
        } else {
            UPD_DebugPrint("Download URL invalid!\n");
            UPD_NoteFailure();
        }
        return;
    }
    DownloadListedPackage(item, manifest, served, localRead, localSha256);
}
