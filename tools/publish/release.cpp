/* release.cpp: checks a release before anything is written (installer names, signatures,
 * required files, -previous folders) and plans the served folder from it, file by file. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <filesystem>
#include <system_error>

#include "base/console.h"
#include "catalogue/sigtext.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"
#include "transfer/verify.h"

namespace fs = std::filesystem;

static_assert(sizeof(FolderEntry::text) == UPD_SIGNATURE_CAPACITY,
              "a signature text is written whole into an entry's text");

/* An installer name the updater will accept, by the updater's own rule. */
static int CheckInstallerName(const char *executable, const char *name)
{
    if (UPD_IsInstallerName(name)) return 1;
    if (strcasecmp(name, UPD_SELF_NAME) == 0)
        return PUB_Refuse("installer for %s: \"%s\" is handed to the browser, not run; use "
                      "-browser\n",
                      executable, name);
    return PUB_Refuse("installer for %s: the updater refuses \"%s\": an installer's name has at "
                  "most 63 bytes of letters, digits and ._+-, contains \".exe\", and is not a "
                  "file of the game (qv_upd.exe, quorvalin.exe, ...)\n",
                  executable, name);
}

/* An installer's .minisig: small enough for the updater, bound to the installer's name, and
 * valid for the installer under keyLine, the same check every updater makes. */
static int CheckInstallerSignature(const char *releaseDir, const char *name,
                                   const char *keyLine, const char *keyName)
{
    char path[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(path, sizeof path, "%s/%s.minisig", releaseDir, name);
    std::error_code error;
    uintmax_t size = fs::file_size(PUB_Path(path), error);
    if (error) return PUB_Refuse("cannot read %s\n", path);
    if (size > SIGNATURE_TEXT_LIMIT)
        return PUB_Refuse("%s is larger than the 1023 bytes the updater accepts (shorten its "
                      "trusted comment)\n",
                      path);
    char signature[SIGNATURE_TEXT_LIMIT + 1];
    if (!PUB_ReadSmallFile(path, signature, sizeof signature))
        return PUB_Refuse("cannot read %s\n", path);
    if (!UPD_SignatureNamesFile(signature, name))
        return PUB_Refuse("%s is not bound to %s: its trusted comment must carry file:%s (sign "
                      "without -t, or put file:%s in it)\n",
                      path, name, name, name);

    UPD_FormatString(path, sizeof path, "%s/%s", releaseDir, name);
    FILE *file = UPD_OpenFile(path, "rb");
    if (file == NULL) return PUB_Refuse("cannot read %s\n", path);
    char reason[UPD_REASON_CAPACITY];
    int valid = UPD_VerifySignature(file, signature, keyLine, reason, sizeof reason);
    fclose(file);
    if (!valid) return PUB_Refuse("installer %s does not verify against %s (%s)\n", path, keyName,
                              reason);
    return 1;
}

/* A -previous folder holds at least one of the packages patches are made from; a release
 * that lacks one of them gets no patch of it. */
static int CheckPreviousRelease(const char *folder)
{
    std::error_code error;
    if (!fs::is_directory(PUB_Path(folder), error))
        return PUB_Refuse("previous release folder %s does not exist\n", folder);
    char path[PUBLISH_PATH_CAPACITY];
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        if (PUB_RecordIsExecutable(&UpdateCatalogue[i])) continue;
        UPD_FormatString(path, sizeof path, "%s/%s", folder, UpdateCatalogue[i].localPath);
        if (PUB_IsRegularFile(path)) return 1;
    }
    return PUB_Refuse("previous release %s holds none of the packages (data/pak4.pak, "
                  "data/pak6.pak, data/pak5.pak): give a release folder\n", folder);
}

int PUB_CheckRelease(const PublishRequest *request, const char *keyLine)
{
    int complete = 1;
    char path[PUBLISH_PATH_CAPACITY];
    std::error_code error;
    if (!fs::is_directory(PUB_Path(request->releaseDir), error))
        return PUB_Refuse("release folder %s does not exist\n", request->releaseDir);
    const char *keyName = request->keyFile != NULL ? request->keyFile : "this build's key";
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const UpdateItem *item = &UpdateCatalogue[i];
        UPD_FormatString(path, sizeof path, "%s/%s", request->releaseDir, item->localPath);
        if (!PUB_IsRegularFile(path)) complete = PUB_Refuse("release file %s is missing\n", path);
        const char *installer = request->installers[i];
        if (installer == NULL) continue;
        if (!CheckInstallerName(item->name, installer)) {
            complete = 0;
            continue;
        }
        UPD_FormatString(path, sizeof path, "%s/%s", request->releaseDir, installer);
        int present = PUB_IsRegularFile(path);
        if (!present) complete = PUB_Refuse("installer %s is missing\n", path);
        UPD_FormatString(path, sizeof path, "%s/%s.minisig", request->releaseDir, installer);
        if (!PUB_IsRegularFile(path)) {
            complete = PUB_Refuse("installer signature %s is missing\n", path);
        } else if (present &&
                   !CheckInstallerSignature(request->releaseDir, installer, keyLine, keyName)) {
            complete = 0;
        }
    }
    for (int i = 0; i < request->previousCount; i++)
        if (!CheckPreviousRelease(request->previous[i])) complete = 0;
    return complete;
}

/* Notes in entry what the release manifest states of it. */
static void SetServed(FolderEntry *entry, ServedKind kind, const FileDigests *digests)
{
    entry->servedKind = kind;
    entry->size = digests->size;
    memcpy(entry->sha256, digests->sha256, sizeof entry->sha256);
}

/* Plans one catalogue record: its signature text, then its payload and patches (a package)
 * or its name text and, under -browser, the updater handed to the browser (an executable). */
static int PlanRecord(const PublishRequest *request, int index, const Workshop *workshop,
                      FilePlan *plan)
{
    const UpdateItem *item = &UpdateCatalogue[index];
    const char *fileName = PUB_FileNamePart(item->localPath);
    char source[PUBLISH_PATH_CAPACITY], target[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(source, sizeof source, "%s/%s", request->releaseDir, item->localPath);

    SinkKind sink = SINK_NONE;
    if (!PUB_RecordIsExecutable(item))
        sink = strcmp(item->downloadName, fileName) == 0 ? SINK_COPY : SINK_ZIP;
    if (sink == SINK_ZIP && strstr(item->downloadName, ".zip") == NULL)
        return PUB_Refuse("%s: no way to publish it as %s\n", item->name, item->downloadName);

    /* One read of the released file digests it and makes in the workshop what is served: the
     * archive, and the copy when the workshop takes copies. */
    SinkKind written = SINK_NONE;
    if (workshop->folder != NULL && (sink == SINK_ZIP || workshop->copies)) written = sink;
    UPD_FormatString(target, sizeof target, "%s/%s",
                     workshop->folder != NULL ? workshop->folder : "", item->downloadName);
    FileDigests released;
    if (!PUB_DigestAndWrite(source, written, target, fileName, &released)) return 0;
    const unsigned char *digest = released.md5;
    char hex[2 * UPD_DIGEST_SIZE + 1];
    UPD_DigestToText(digest, hex);
    plan->record = index;
    plan->fileSize = released.size;
    memcpy(plan->fileSha256, released.sha256, sizeof plan->fileSha256);

    FolderEntry *signature = PUB_AddEntry(plan, ENTRY_TEXT, item->signatureFile);
    PatchOffer offers[PREVIOUS_CAPACITY];
    int offerCount = 0;
    if (sink != SINK_NONE) {
        const char *payload = sink == SINK_ZIP ? target : source;
        FolderEntry *entry = PUB_AddEntry(plan, ENTRY_PAYLOAD, item->downloadName);
        UPD_FormatString(entry->path, sizeof entry->path, "%s", payload);
        entry->inFolder = written != SINK_NONE;
        UPD_FormatString(entry->listing, sizeof entry->listing, "%s%s", source,
                         sink == SINK_ZIP ? ", deflated" : "");
        if (sink == SINK_COPY) {
            /* Served as it is: the released file's own size and SHA-256. */
            SetServed(entry, SERVED_PACKAGE, &released);
        } else if (written == SINK_ZIP) {
            /* The archive's own bytes, read once more now that it is complete. */
            FileDigests archive;
            if (!PUB_DigestAndWrite(target, SINK_NONE, NULL, NULL, &archive)) return 0;
            SetServed(entry, SERVED_ARCHIVE, &archive);
        }
        if (!PUB_PlanPatches(request, item, source, digest, payload, workshop, plan, offers,
                             &offerCount))
            return 0;
    }
    /* The patches' offers follow the first line of the package's text. */
    UPD_WriteSignatureText(signature->text, digest, fileName, offers, offerCount);
    UPD_FormatString(signature->listing, sizeof signature->listing, "%s  %s", hex, fileName);
    if (offerCount > 0) {
        size_t used = strlen(signature->listing);
        UPD_FormatString(signature->listing + used, (int)(sizeof signature->listing - used),
                         ", %d patch%s", offerCount, offerCount == 1 ? "" : "es");
    }
    if (sink != SINK_NONE) return 1;

    /* Executables: the name text says what the updater downloads instead. */
    const char *download = request->installers[index];
    if (download == NULL) download = UPD_SELF_NAME; /* -browser */
    char nameText[PUBLISH_PATH_CAPACITY];
    UPD_NameTextFile(item->signatureFile, nameText, sizeof nameText);
    FolderEntry *name = PUB_AddEntry(plan, ENTRY_TEXT, nameText);
    UPD_WriteNameText(name->text, sizeof name->text, download);
    UPD_FormatString(name->listing, sizeof name->listing, "%s", download);
    if (request->installers[index] != NULL) return 1;
    /* -browser: the address the updater hands to the browser must serve the new updater. */
    FolderEntry *browser = PUB_AddEntry(plan, ENTRY_PAYLOAD, UPD_SELF_NAME);
    UPD_FormatString(browser->path, sizeof browser->path, "%s", source);
    UPD_FormatString(browser->listing, sizeof browser->listing, "%s, for the browser", source);
    SetServed(browser, SERVED_BROWSER, &released);
    return 1;
}

/* Plans an installer and its signature, both checked before anything was written. With a
 * workshop folder the installer is read once for the manifest, and copied there in that read
 * when the workshop takes copies. */
static int PlanInstaller(const PublishRequest *request, const char *name,
                         const Workshop *workshop, FilePlan *plan)
{
    plan->record = -1;
    FolderEntry *signature = PUB_AddEntry(plan, ENTRY_TEXT, "");
    UPD_FormatString(signature->name, sizeof signature->name, "%s.minisig", name);
    UPD_FormatString(signature->path, sizeof signature->path, "%s/%s", request->releaseDir,
                     signature->name);
    if (!PUB_ReadSmallFile(signature->path, signature->text, sizeof signature->text))
        return PUB_Refuse("cannot read %s\n", signature->path);
    UPD_FormatString(signature->listing, sizeof signature->listing, "%s", signature->path);

    FolderEntry *installer = PUB_AddEntry(plan, ENTRY_PAYLOAD, name);
    UPD_FormatString(installer->path, sizeof installer->path, "%s/%s", request->releaseDir,
                     name);
    UPD_FormatString(installer->listing, sizeof installer->listing, "%s, signature verified",
                     installer->path);
    if (workshop->folder == NULL) return 1;
    char copy[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(copy, sizeof copy, "%s/%s", workshop->folder, name);
    FileDigests digests;
    if (!PUB_DigestAndWrite(installer->path, workshop->copies ? SINK_COPY : SINK_NONE, copy,
                            NULL, &digests))
        return 0;
    if (workshop->copies) {
        UPD_FormatString(installer->path, sizeof installer->path, "%s", copy);
        installer->inFolder = 1;
    }
    SetServed(installer, SERVED_INSTALLER, &digests);
    return 1;
}

/* A release serves at most a payload and a patch per -previous folder for each package, and
 * an installer or the updater for the browser for each executable. */
static_assert(UPD_CATALOGUE_RECORDS * (PREVIOUS_CAPACITY + 1) <= UPD_MANIFEST_SERVED_CAPACITY,
              "every file a release serves has its serve line");

/* Adds the file line and the serve lines of plan to manifest: a record's serve lines are its
 * own, an installer's belong to every record it is given for. */
static void AddToManifest(const PublishRequest *request, const FilePlan *plan,
                          ReleaseManifest *manifest)
{
    if (plan->record >= 0) {
        ManifestFile *file = &manifest->files[plan->record];
        file->listed = 1;
        file->size = plan->fileSize;
        memcpy(file->sha256, plan->fileSha256, sizeof file->sha256);
    }
    for (int i = 0; i < plan->count; i++) {
        const FolderEntry *entry = &plan->entries[i];
        if (entry->kind != ENTRY_PAYLOAD || entry->servedKind == 0) continue;
        for (int record = 0; UpdateCatalogue[record].name != NULL; record++) {
            int belongs = plan->record >= 0
                              ? record == plan->record
                              : request->installers[record] != NULL &&
                                    strcmp(request->installers[record], entry->name) == 0;
            if (!belongs) continue;
            ManifestServed *served = &manifest->served[manifest->servedCount++];
            served->record = record;
            served->kind = (ServedKind)entry->servedKind;
            UPD_FormatString(served->name, sizeof served->name, "%s", entry->name);
            served->size = entry->size;
            memcpy(served->sha256, entry->sha256, sizeof served->sha256);
            memcpy(served->from, entry->from, sizeof served->from);
        }
    }
}

int PUB_PlanFolder(const PublishRequest *request, const Workshop *workshop,
                   ReleaseManifest *manifest, PlanHandler handle, void *context)
{
    static FilePlan plan;
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        plan.count = 0;
        if (!PlanRecord(request, i, workshop, &plan) ||
            !handle(&plan, context))
            return 0;
        if (manifest != NULL) AddToManifest(request, &plan, manifest);
    }
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const char *name = request->installers[i];
        if (name == NULL) continue;
        int earlier = 0; /* both executables may share one installer */
        for (int j = 0; j < i; j++)
            if (request->installers[j] != NULL && strcmp(request->installers[j], name) == 0)
                earlier = 1;
        if (earlier) continue;
        plan.count = 0;
        if (!PlanInstaller(request, name, workshop, &plan) || !handle(&plan, context))
            return 0;
        if (manifest != NULL) AddToManifest(request, &plan, manifest);
    }
    return 1;
}
