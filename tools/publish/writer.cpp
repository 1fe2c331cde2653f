/* writer.cpp: the served folder on disk: the -out folder checked, the files of each plan
 * written (or listed by a dry run) into a folder beside it, and that folder put in place. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <zip.h>

#include "base/console.h"
#include "catalogue/md5.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"

namespace fs = std::filesystem;

enum {
    COPY_BUFFER_SIZE = 65536,
    /* Free names tried for the temporary and the retired folder beside -out. */
    SIBLING_ATTEMPTS = 1000
};

/* Entries of this size or more need the zip64 extension. */
static const uintmax_t kZip64Size = 0xffffffffu;

/* Left in every folder this tool writes: a later run may replace such a folder, no other. */
static const char kMarkerName[] = ".qv_publish";
static const char kMarkerText[] =
    "Written by qv_publish. The next qv_publish into this folder replaces it as a whole.\n";

int PUB_PlanOutput(const char *outDir, OutputPlan *plan)
{
    UPD_FormatString(plan->outDir, sizeof plan->outDir, "%s", outDir);
    size_t length = strlen(plan->outDir);
    while (length > 1 && plan->outDir[length - 1] == '/') plan->outDir[--length] = '\0';
    const char *last = PUB_FileNamePart(plan->outDir);
    if (last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
        return PUB_Refuse("-out %s: give the folder by its own name\n", outDir);

    std::error_code error;
    fs::path parent = PUB_Path(plan->outDir).parent_path();
    if (!parent.empty() && !fs::is_directory(parent, error))
        return PUB_Refuse("-out %s: the folder %s does not exist\n", outDir,
                          PUB_PathText(parent).c_str());
    fs::file_status status = fs::symlink_status(PUB_Path(plan->outDir), error);
    if (!fs::exists(status)) {
        plan->replacing = 0;
        return 1;
    }
    char marker[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(marker, sizeof marker, "%s/%s", plan->outDir, kMarkerName);
    if (!fs::is_directory(status) || !PUB_IsRegularFile(marker))
        return PUB_Refuse("-out %s exists and was not written by qv_publish; give a new "
                          "folder\n",
                          outDir);
    plan->replacing = 1;
    return 1;
}

int PUB_CreateSiblingFolder(const char *base, const char *word, char *path, int capacity)
{
    for (int n = 1; n <= SIBLING_ATTEMPTS; n++) {
        UPD_FormatString(path, capacity, "%s.%s-%d", base, word, n);
        std::error_code error;
        if (fs::create_directory(PUB_Path(path), error)) return 1;
        if (error) break; /* exists() is not an error; anything else ends the search */
    }
    path[0] = '\0';
    return PUB_Refuse("cannot create a folder beside %s\n", base);
}

/* A free name "<base>.<word>-N" beside base, not created. */
static int FreeSiblingName(const char *base, const char *word, char *path, int capacity)
{
    for (int n = 1; n <= SIBLING_ATTEMPTS; n++) {
        UPD_FormatString(path, capacity, "%s.%s-%d", base, word, n);
        std::error_code error;
        if (!fs::exists(fs::symlink_status(PUB_Path(path), error))) return 1;
    }
    return PUB_Refuse("no free name beside %s\n", base);
}

void PUB_RemoveTree(const char *path)
{
    std::error_code error;
    if (path[0] != '\0') fs::remove_all(PUB_Path(path), error);
}

int PUB_WriteTextFile(const char *path, const char *text)
{
    FILE *file = UPD_OpenFile(path, "wb");
    if (file == NULL) return PUB_Refuse("cannot create %s\n", path);
    size_t length = strlen(text);
    int written = fwrite(text, 1, length, file) == length;
    if (fclose(file) != 0 || !written) return PUB_Refuse("cannot write %s\n", path);
    return 1;
}

/* minizip creates an archive by its path through this, with the platform's open, which takes
 * any name the system has: minizip's own fopen reads a name in Windows' ANSI code page. */
static voidpf ZCALLBACK CreateByPath(voidpf opaque, const void *filename, int mode)
{
    (void)opaque;
    if (filename == NULL || (mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) return NULL;
    return UPD_OpenFile((const char *)filename, "wb");
}

int PUB_DigestAndWrite(const char *source, SinkKind sink, const char *target,
                       const char *entryName, FileDigests *digests)
{
    FILE *input = UPD_OpenFile(source, "rb");
    if (input == NULL) return PUB_Refuse("cannot read %s\n", source);
    UPD_Sha256 *sha256 = UPD_Sha256Begin();
    if (sha256 == NULL) {
        fclose(input);
        return PUB_Refuse("SHA-256 is not available on this system\n");
    }

    FILE *copy = NULL;
    zipFile zip = NULL;
    int ok = 1;
    if (sink == SINK_COPY) {
        copy = UPD_OpenFile(target, "wb");
        if (copy == NULL) ok = PUB_Refuse("cannot create %s\n", target);
    }
    if (sink == SINK_ZIP) {
        std::error_code error;
        uintmax_t size = fs::file_size(PUB_Path(source), error);
        int zip64 = !error && size >= kZip64Size;
        /* A fixed date: the same release always gives the same archive. */
        zip_fileinfo info;
        memset(&info, 0, sizeof info);
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        zlib_filefunc64_def functions;
        fill_fopen64_filefunc(&functions);
        functions.zopen64_file = CreateByPath;
        zip = zipOpen2_64(target, APPEND_STATUS_CREATE, NULL, &functions);
        if (zip == NULL) {
            ok = PUB_Refuse("cannot create %s\n", target);
        } else if (zipOpenNewFileInZip64(zip, entryName, &info, NULL, 0, NULL, 0, NULL,
                                         Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
            ok = PUB_Refuse("cannot add %s to %s\n", entryName, target);
        }
    }

    static unsigned char buffer[COPY_BUFFER_SIZE];
    MD5Context context;
    MD5Init(&context);
    digests->size = 0;
    size_t got;
    while (ok && (got = fread(buffer, 1, sizeof buffer, input)) > 0) {
        MD5Update(&context, buffer, got);
        UPD_Sha256Add(sha256, buffer, got);
        digests->size += (long long)got;
        if (copy != NULL && fwrite(buffer, 1, got, copy) != got)
            ok = PUB_Refuse("cannot write %s\n", target);
        if (zip != NULL && zipWriteInFileInZip(zip, buffer, (unsigned)got) != ZIP_OK)
            ok = PUB_Refuse("cannot write %s\n", target);
    }
    if (ok && ferror(input)) ok = PUB_Refuse("cannot read %s\n", source);
    fclose(input);
    MD5Final(digests->md5, &context);
    UPD_Sha256End(sha256, digests->sha256);

    if (copy != NULL && fclose(copy) != 0 && ok) ok = PUB_Refuse("cannot write %s\n", target);
    if (zip != NULL) {
        int entryClosed = zipCloseFileInZip(zip) == ZIP_OK;
        int archiveClosed = zipClose(zip, NULL) == ZIP_OK;
        if (ok && (!entryClosed || !archiveClosed)) ok = PUB_Refuse("cannot write %s\n", target);
    }
    return ok;
}

/* Prints an entry's line of the listing. */
static void ListEntry(const FolderEntry *entry)
{
    UPD_Print("%-*s %s\n", LISTING_WIDTH, entry->name, entry->listing);
}

int PUB_ListPlan(const FilePlan *plan, void *unused)
{
    (void)unused;
    for (int i = 0; i < plan->count; i++) ListEntry(&plan->entries[i]);
    return 1;
}

int PUB_WritePlan(const FilePlan *plan, void *folder)
{
    for (int i = 0; i < plan->count; i++) {
        const FolderEntry *entry = &plan->entries[i];
        char target[PUBLISH_PATH_CAPACITY];
        UPD_FormatString(target, sizeof target, "%s/%s", (const char *)folder, entry->name);
        int copy = (entry->kind == ENTRY_PAYLOAD && !entry->inFolder) ||
                   (entry->kind == ENTRY_TEXT && entry->path[0] != '\0');
        FileDigests unused;
        if (copy && !PUB_DigestAndWrite(entry->path, SINK_COPY, target, NULL, &unused)) return 0;
        if (entry->kind == ENTRY_TEXT && !copy && !PUB_WriteTextFile(target, entry->text)) return 0;
        ListEntry(entry);
    }
    return 1;
}

int PUB_FinishFolder(OutputPlan *plan)
{
    char marker[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(marker, sizeof marker, "%s/%s", plan->tempDir, kMarkerName);
    if (!PUB_WriteTextFile(marker, kMarkerText)) return 0;

    std::error_code error;
    char retired[PUBLISH_PATH_CAPACITY] = "";
    if (plan->replacing) {
        if (!FreeSiblingName(plan->outDir, "old", retired, sizeof retired)) return 0;
        fs::rename(PUB_Path(plan->outDir), PUB_Path(retired), error);
        if (error)
            return PUB_Refuse("cannot move %s aside: %s\n", plan->outDir,
                              error.message().c_str());
    }
    fs::rename(PUB_Path(plan->tempDir), PUB_Path(plan->outDir), error);
    if (error) {
        std::error_code ignored;
        if (retired[0] != '\0') fs::rename(PUB_Path(retired), PUB_Path(plan->outDir), ignored);
        return PUB_Refuse("cannot move %s to %s: %s\n", plan->tempDir, plan->outDir,
                          error.message().c_str());
    }
    plan->tempDir[0] = '\0';
    PUB_RemoveTree(retired);
    return 1;
}

/* Counts of what PUB_WriteByHash did, for its listing line. */
struct ByHashCounts {
    int linked; /* files put in by-hash as hard links */
    int copied; /* files copied there because no link could be made */
    int kept;   /* files of the release replaced, kept (linked or copied) */
};

/* Makes target the same file as source: a hard link, else a copy. A target that exists
 * already is the same file (its name is its SHA-256) and is left as it is: copying over a
 * link to the source would empty the source. */
static int LinkOrCopy(const char *source, const char *target, ByHashCounts *counts)
{
    std::error_code error;
    if (fs::exists(fs::symlink_status(PUB_Path(target), error))) return 1;
    fs::create_hard_link(PUB_Path(source), PUB_Path(target), error);
    if (!error) {
        counts->linked++;
        return 1;
    }
    /* A file system without hard links (or across devices): the bytes themselves. */
    FileDigests unused;
    if (!PUB_DigestAndWrite(source, SINK_COPY, target, NULL, &unused)) return 0;
    counts->copied++;
    return 1;
}

int PUB_WriteByHash(const ReleaseManifest *manifest, const char *folder, const char *previous)
{
    char byHash[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(byHash, sizeof byHash, "%s/%s", folder, UPD_BY_HASH_FOLDER);
    std::error_code error;
    fs::create_directory(PUB_Path(byHash), error);
    if (error) return PUB_Refuse("cannot create %s: %s\n", byHash, error.message().c_str());

    ByHashCounts counts = {0, 0, 0};
    char source[PUBLISH_PATH_CAPACITY], target[PUBLISH_PATH_CAPACITY];
    char sha[UPD_SHA256_TEXT_CAPACITY];
    for (int i = 0; i < manifest->servedCount; i++) {
        const ManifestServed *served = &manifest->served[i];
        /* The browser saves what it fetches under the address's last part: a plain name. */
        if (served->kind == SERVED_BROWSER) continue;
        UPD_Sha256ToText(served->sha256, sha);
        UPD_FormatString(source, sizeof source, "%s/%s", folder, served->name);
        UPD_FormatString(target, sizeof target, "%s/%s", byHash, sha);
        if (!LinkOrCopy(source, target, &counts)) return 0;
        if (served->kind != SERVED_INSTALLER) continue;
        UPD_FormatString(source, sizeof source, "%s/%s.minisig", folder, served->name);
        UPD_FormatString(target, sizeof target, "%s/%s.minisig", byHash, sha);
        if (!LinkOrCopy(source, target, &counts)) return 0;
    }

    /* Players who fetched the replaced release's manifest fetch its files for a while yet. */
    if (previous != NULL) {
        char old[PUBLISH_PATH_CAPACITY];
        UPD_FormatString(old, sizeof old, "%s/%s", previous, UPD_BY_HASH_FOLDER);
        if (fs::is_directory(PUB_Path(old), error)) {
            for (const fs::directory_entry &entry : fs::directory_iterator(PUB_Path(old), error)) {
                std::string name = PUB_PathText(entry.path().filename());
                UPD_FormatString(target, sizeof target, "%s/%s", byHash, name.c_str());
                ByHashCounts carried = {0, 0, 0};
                if (!LinkOrCopy(PUB_PathText(entry.path()).c_str(), target, &carried)) return 0;
                counts.kept += carried.linked + carried.copied;
            }
            if (error)
                return PUB_Refuse("cannot read %s: %s\n", old, error.message().c_str());
        }
    }
    char listed[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(listed, sizeof listed, "%s/", UPD_BY_HASH_FOLDER);
    UPD_Print("%-*s %d files named by SHA-256: %d linked, %d copied; %d kept from the release "
              "replaced\n",
              LISTING_WIDTH, listed, counts.linked + counts.copied, counts.linked,
              counts.copied, counts.kept);
    return 1;
}
