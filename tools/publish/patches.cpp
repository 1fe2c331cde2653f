/* patches.cpp: the patches of a package from the -previous releases: made with zstd, proven
 * by the updater's own code, and offered in the signature text while it has room for them. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <zstd.h>

#include "archive/delta.h"
#include "base/console.h"
#include "catalogue/sigtext.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"

namespace fs = std::filesystem;

enum {
    /* Patches are made at this zstd level. Level 3 patches a 512 MiB package with ten
     * changed regions in under 2 s (5 s when all of it changed); level 9 takes 2.5 to 4
     * times as long for patches 10 % smaller, level 15 minutes. */
    PATCH_LEVEL = 3,
    PATCH_WINDOW_LOG_MIN = 10
};

/* A patch turns a previous release's package into this release's: a zstd frame made with
 * the old package as its prefix, long-distance matching on, and a window that reaches from
 * the end of the new package back to the start of the old one. The frame states its content
 * size and carries a checksum; the updater decodes it in one call with both files mapped. */

/* The smallest window, as a power of two, that covers the old and the new bytes together,
 * within what the updater accepts. */
static int PatchWindowLog(long long oldSize, long long newSize)
{
    int windowLog = PATCH_WINDOW_LOG_MIN;
    while (windowLog < FS_PATCH_WINDOW_LOG_MAX && (1LL << windowLog) < oldSize + newSize)
        windowLog++;
    return windowLog;
}

/* Makes the patch from oldPath to newPath into patchPath, through a mapped output of the
 * largest size a frame can have, cut to the frame afterwards. 1 with its size in *size and
 * its SHA-256, taken from the mapped frame, in sha256. */
static int MakePatch(const char *oldPath, const char *newPath, const char *patchPath,
                     long long *size, unsigned char *sha256)
{
    MappedFile old, young, patch;
    memset(&patch, 0, sizeof patch);
    if (!UPD_MapFileRead(oldPath, &old)) return PUB_Refuse("cannot read %s\n", oldPath);
    if (!UPD_MapFileRead(newPath, &young)) {
        UPD_UnmapFile(&old);
        return PUB_Refuse("cannot read %s\n", newPath);
    }
    size_t bound = ZSTD_compressBound((size_t)young.size);
    ZSTD_CCtx *encoder = ZSTD_createCCtx();
    size_t made = 0;
    int ok = encoder != NULL ? 1 : PUB_Refuse("out of memory for a patch of %s\n", newPath);
    if (ok && !UPD_MapFileWrite(patchPath, (long long)bound, &patch))
        ok = PUB_Refuse("cannot create %s of %llu bytes\n", patchPath, (unsigned long long)bound);
    if (ok) {
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, PATCH_LEVEL);
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, PatchWindowLog(old.size, young.size));
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 1);
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 1);
        made = ZSTD_CCtx_refPrefix(encoder, old.data, (size_t)old.size);
        if (!ZSTD_isError(made))
            made = ZSTD_compress2(encoder, patch.data, bound, young.data, (size_t)young.size);
        if (ZSTD_isError(made))
            ok = PUB_Refuse("cannot make a patch from %s to %s: %s\n", oldPath, newPath,
                            ZSTD_getErrorName(made));
    }
    if (ok) {
        UPD_Sha256 *hash = UPD_Sha256Begin();
        if (hash == NULL) ok = PUB_Refuse("SHA-256 is not available on this system\n");
        if (hash != NULL && made > 0) UPD_Sha256Add(hash, patch.data, made);
        UPD_Sha256End(hash, sha256);
    }
    ZSTD_freeCCtx(encoder);
    UPD_UnmapFile(&patch);
    UPD_UnmapFile(&young);
    UPD_UnmapFile(&old);
    if (!ok) return 0;
    FILE *file = UPD_OpenFile(patchPath, "r+b");
    if (file == NULL || !UPD_TruncateFile(file, (long long)made) || fclose(file) != 0)
        return PUB_Refuse("cannot write %s\n", patchPath);
    *size = (long long)made;
    return 1;
}

/* The size in bytes of the file at path; -1 when it cannot be read. */
static long long SizeOf(const char *path)
{
    std::error_code error;
    uintmax_t size = fs::file_size(PUB_Path(path), error);
    return error ? -1 : (long long)size;
}

/* Makes entry a note of the listing, saying what format and its arguments say. */
static void SetNote(FolderEntry *entry, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
static void SetNote(FolderEntry *entry, const char *format, ...)
{
    entry->kind = ENTRY_NOTE;
    entry->servedKind = 0;
    entry->name[0] = '\0';
    entry->path[0] = '\0';
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(entry->listing, sizeof entry->listing, format, args);
    va_end(args);
}

/* The patch from one previous release's package, when it differs: made in the workshop,
 * verified by applying it, and added to plan with its offer (offers[*made]) while the
 * signature text has room for it. Without a workshop folder it is only planned. 0 on a
 * failure that stops the run; *full set to 1 once the text has no room for further patches. */
static int PlanPatch(const char *previous, const UpdateItem *item, const char *newPath,
                     const unsigned char *newDigest, const char *payloadPath,
                     const Workshop *workshop, FilePlan *plan, PatchOffer *offers, int *made,
                     int *full)
{
    const char *fileName = PUB_FileNamePart(item->localPath);
    char oldPath[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(oldPath, sizeof oldPath, "%s/%s", previous, item->localPath);
    if (!PUB_IsRegularFile(oldPath)) {
        SetNote(PUB_AddEntry(plan, ENTRY_NOTE, ""), "no patch from %s: it has no %s", previous,
                item->localPath);
        return 1;
    }
    PatchOffer *offer = &offers[*made];
    FileDigests old;
    if (!PUB_DigestAndWrite(oldPath, SINK_NONE, NULL, NULL, &old)) return 0;
    memcpy(offer->from, old.md5, sizeof offer->from);
    if (memcmp(offer->from, newDigest, UPD_DIGEST_SIZE) == 0) {
        SetNote(PUB_AddEntry(plan, ENTRY_NOTE, ""), "no patch from %s: unchanged", previous);
        return 1;
    }
    for (int i = 0; i < *made; i++) {
        if (memcmp(offers[i].from, offer->from, UPD_DIGEST_SIZE) != 0) continue;
        SetNote(PUB_AddEntry(plan, ENTRY_NOTE, ""),
                "no patch from %s: the same %s as a newer release's", previous, fileName);
        return 1;
    }

    /* The updater takes no patch whose result passes this bound: the package is whole. */
    long long oldSize = SizeOf(oldPath), newSize = SizeOf(newPath);
    if (newSize > FS_PatchResultLimit(oldSize)) {
        SetNote(PUB_AddEntry(plan, ENTRY_NOTE, ""),
                "no patch from %s: its %lld bytes grow to %lld, more than the %lld the updater "
                "takes by a patch",
                oldPath, oldSize, newSize, FS_PatchResultLimit(oldSize));
        return 1;
    }
    char name[PUBLISH_PATH_CAPACITY];
    UPD_PatchFileName(item->signatureFile, offer->from, name, sizeof name);
    FolderEntry *entry = PUB_AddEntry(plan, ENTRY_PAYLOAD, name);
    /* Without a folder no patch is made: its line is reckoned at the largest size a patch
     * can have. */
    offer->size = (long long)ZSTD_compressBound((size_t)newSize);
    if (workshop->folder == NULL) {
        UPD_FormatString(entry->listing, sizeof entry->listing,
                         "patch from %s, made and verified when publishing", oldPath);
    } else {
        char checkPath[PUBLISH_PATH_CAPACITY], newHex[2 * UPD_DIGEST_SIZE + 1];
        char reason[FS_PATCH_REASON_CAPACITY];
        UPD_FormatString(entry->path, sizeof entry->path, "%s/%s", workshop->folder, name);
        UPD_FormatString(checkPath, sizeof checkPath, "%s/%s.applied", workshop->folder, name);
        entry->inFolder = 1;
        auto started = std::chrono::steady_clock::now();
        if (!MakePatch(oldPath, newPath, entry->path, &offer->size, entry->sha256)) return 0;
        entry->servedKind = SERVED_PATCH;
        entry->size = offer->size;
        memcpy(entry->from, old.sha256, sizeof entry->from);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        /* The updater's own code must turn the old package into this release's. */
        UPD_DigestToText(newDigest, newHex);
        int applied = FS_ApplyPatch(oldPath, entry->path, checkPath, newHex, -1, reason,
                                    sizeof reason);
        UPD_DeleteFile(checkPath);
        if (applied != 0)
            return PUB_Refuse("the patch from %s does not give %s: %s\n", oldPath, newPath,
                              reason);
        long long size = offer->size, payloadSize = SizeOf(payloadPath);
        const char *payloadName = PUB_FileNamePart(payloadPath);
        if (size >= payloadSize) {
            UPD_DeleteFile(entry->path);
            SetNote(entry, "no patch from %s: its %lld bytes are no fewer than %s's %lld",
                    oldPath, size, payloadName, payloadSize);
            return 1;
        }
        UPD_FormatString(entry->listing, sizeof entry->listing,
                         "patch from %s: %lld bytes, %.2f%% of %s's %lld bytes (made in "
                         "%.1f s, verified)", oldPath, size, payloadSize > 0 ? 100.0 *
                         (double)size / (double)payloadSize : 0.0, payloadName, payloadSize,
                         seconds);
    }

    /* The signature text's writer says whether this offer still fits after the newer ones. */
    char text[UPD_SIGNATURE_CAPACITY];
    if (UPD_WriteSignatureText(text, newDigest, fileName, offers, *made + 1) <= *made) {
        if (entry->path[0] != '\0') UPD_DeleteFile(entry->path);
        SetNote(entry, "no patch from %s or older: the signature text would pass %d bytes",
                previous, UPD_SIGNATURE_CAPACITY - 1);
        *full = 1;
        return 1;
    }
    (*made)++;
    return 1;
}

int PUB_PlanPatches(const PublishRequest *request, const UpdateItem *item, const char *newPath,
                    const unsigned char *newDigest, const char *payloadPath,
                    const Workshop *workshop, FilePlan *plan, PatchOffer *offers,
                    int *offerCount)
{
    *offerCount = 0;
    int full = 0;
    for (int i = 0; i < request->previousCount && !full; i++) {
        if (!PlanPatch(request->previous[i], item, newPath, newDigest, payloadPath, workshop,
                       plan, offers, offerCount, &full))
            return 0;
    }
    return 1;
}
