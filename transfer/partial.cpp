/* partial.cpp: the file one download writes into: the resumable partial and its side file,
 * or a temporary file of this run; and how a finished one takes its target's place. */
#include "transfer/partial.h"

#include <string.h>

#include "base/console.h"
#include "catalogue/digest.h"
#include "platform/platform.h"

enum {
    /* Write buffer of the download's file. The library hands the body over in pieces of
     * 16 KiB; gathering them into large writes saves most of the system calls. */
    FILE_BUFFER_SIZE = 256 * 1024,
    META_PATH_CAPACITY = UPD_PATH_CAPACITY + 8,
    KEY_CAPACITY = 72 /* a resume key is 32 or 64 hex digits */
};

/* The stream buffer of the one open download file. It must be given explicitly: the C
 * library ignores the size passed to setvbuf with a NULL buffer and would buffer one
 * file-system block (4 KiB). Also the scratch buffer of a copy, once the stream is closed. */
static char fileBuffer[FILE_BUFFER_SIZE];

/* The side file of a partial: "PLACE.qvpart.meta" into path (capacity bytes). */
static void MetaPath(const DownloadFile *file, char *path, int capacity)
{
    UPD_FormatString(path, capacity, "%s.meta", file->path);
}

/* Removes a partial's side file; nothing for a temporary file. */
static void RemoveSideFile(const DownloadFile *file)
{
    if (!file->partial || file->path[0] == '\0') return;
    char meta[META_PATH_CAPACITY];
    MetaPath(file, meta, sizeof meta);
    UPD_DeleteFile(meta);
}

static void Forget(DownloadFile *file)
{
    file->stream = NULL;
    file->path[0] = '\0';
    file->partial = 0;
    file->length = file->writtenBack = 0;
}

/* Reads the three lines of a partial's side file; all "" when it is missing or short. */
static void ReadMeta(const DownloadFile *file, char *address, int addressCapacity,
                     char *validator, int validatorCapacity, char *key, int keyCapacity)
{
    char meta[META_PATH_CAPACITY];
    MetaPath(file, meta, sizeof meta);
    address[0] = validator[0] = key[0] = '\0';
    FILE *side = UPD_OpenFile(meta, "rb");
    if (side == NULL) return;
    if (fgets(address, addressCapacity, side) == NULL ||
        fgets(validator, validatorCapacity, side) == NULL ||
        fgets(key, keyCapacity, side) == NULL)
        address[0] = '\0';
    fclose(side);
    address[strcspn(address, "\n")] = '\0';
    validator[strcspn(validator, "\n")] = '\0';
    key[strcspn(key, "\n")] = '\0';
}

/* Opens place's partial; 1 when this run holds it, with what an earlier run kept for this
 * address and key in *kept (the rest emptied). */
static int OpenPartial(DownloadFile *file, const char *place, const char *address,
                       const char *resumeKey, int digest, KeptPartial *kept)
{
    UPD_FormatString(file->path, sizeof file->path, "%s.qvpart", place);
    file->stream = UPD_OpenPartial(file->path, place);
    if (file->stream == NULL) {
        Forget(file);
        return 0;
    }
    file->partial = 1;
    setvbuf(file->stream, fileBuffer, _IOFBF, sizeof fileBuffer);

    char keptAddress[UPD_ADDRESS_CAPACITY], validator[UPD_VALIDATOR_CAPACITY], key[KEY_CAPACITY];
    ReadMeta(file, keptAddress, sizeof keptAddress, validator, sizeof validator, key,
             sizeof key);
    fseek(file->stream, 0, SEEK_END);
    long long bytes = (long long)ftell(file->stream);
    int same = bytes > 0 && validator[0] != '\0' && strcmp(keptAddress, address) == 0 &&
               strcmp(key, resumeKey) == 0;
    if (!same) return CURL_HTTP_EmptyDownloadFile(file);
    /* The kept bytes go through the digest again, then the file continues at its end. */
    if (digest) {
        rewind(file->stream);
        size_t got;
        while ((got = fread(fileBuffer, 1, sizeof fileBuffer, file->stream)) > 0)
            UPD_StreamDigestFeed(fileBuffer, got);
        if (ferror(file->stream)) return CURL_HTTP_EmptyDownloadFile(file);
        fseek(file->stream, 0, SEEK_END);
    }
    kept->bytes = file->length = bytes;
    UPD_FormatString(kept->validator, sizeof kept->validator, "%s", validator);
    return 1;
}

int CURL_HTTP_OpenDownloadFile(DownloadFile *file, const char *target, const char *place,
                               const char *address, const char *resumeKey, int digest,
                               KeptPartial *kept)
{
    Forget(file);
    kept->bytes = 0;
    kept->validator[0] = '\0';
    if (resumeKey[0] != '\0' && OpenPartial(file, place, address, resumeKey, digest, kept))
        return 1;
    if (file->stream != NULL) {
        /* A partial this run holds but cannot empty is of no use: a file of its own. */
        CURL_HTTP_CloseDownloadFile(file, 0);
        kept->bytes = 0;
        kept->validator[0] = '\0';
    }
    file->stream = UPD_CreateTempBeside(target, file->path, sizeof file->path);
    if (file->stream == NULL) {
        Forget(file);
        return 0;
    }
    setvbuf(file->stream, fileBuffer, _IOFBF, sizeof fileBuffer);
    return 1;
}

size_t CURL_HTTP_WriteDownloadFile(DownloadFile *file, const void *data, size_t length)
{
    size_t written = fwrite(data, 1, length, file->stream);
    if (written != length) return written; /* errno says why, for the caller */
    file->length += (long long)written;
    /* The stream holds at most its buffer: every byte before the last buffer's worth has
     * reached the system, and its write to the disk may start. */
    long long handed = file->length - FILE_BUFFER_SIZE;
    if (handed - file->writtenBack >= UPD_WRITE_BACK_STEP) {
        UPD_StartWriteBack(file->stream, file->writtenBack, handed - file->writtenBack);
        file->writtenBack = handed;
    }
    return written;
}

int CURL_HTTP_EmptyDownloadFile(DownloadFile *file)
{
    RemoveSideFile(file);
    file->length = file->writtenBack = 0;
    return fflush(file->stream) == 0 && UPD_TruncateFile(file->stream, 0);
}

void CURL_HTTP_DescribePartial(const DownloadFile *file, const char *address,
                               const char *validator, const char *resumeKey)
{
    if (!file->partial) return;
    char meta[META_PATH_CAPACITY];
    MetaPath(file, meta, sizeof meta);
    if (validator[0] == '\0') {
        RemoveSideFile(file);
        return;
    }
    FILE *side = UPD_OpenFile(meta, "wb");
    if (side == NULL) return;
    fprintf(side, "%s\n%s\n%s\n", address, validator, resumeKey);
    fclose(side);
}

void CURL_HTTP_CloseDownloadFile(DownloadFile *file, int keep)
{
    if (file->stream != NULL) fclose(file->stream);
    if (!(keep && file->partial)) {
        RemoveSideFile(file);
        if (file->path[0] != '\0') UPD_DeleteFile(file->path);
    }
    Forget(file);
}

/* Copies the file at source into a new file at target. 1 on success. */
static int CopyToFile(const char *source, const char *target)
{
    FILE *from = UPD_OpenFile(source, "rb");
    if (from == NULL) return 0;
    FILE *to = UPD_OpenFile(target, "wb");
    int copied = to != NULL;
    size_t got;
    while (copied && (got = fread(fileBuffer, 1, sizeof fileBuffer, from)) > 0)
        copied = fwrite(fileBuffer, 1, got, to) == got;
    if (ferror(from)) copied = 0;
    fclose(from);
    if (to != NULL && fclose(to) != 0) copied = 0;
    if (!copied && to != NULL) UPD_DeleteFile(target);
    return copied;
}

int CURL_HTTP_InstallDownloadFile(DownloadFile *file, const char *target, int elsewhere)
{
    FILE *stream = file->stream;
    file->stream = NULL;
    /* A full disk may only show when the buffer is flushed. */
    int closed = elsewhere ? fclose(stream) == 0 : UPD_CloseSynced(stream);
    int installed = closed && (elsewhere ? CopyToFile(file->path, target)
                                         : UPD_ReplaceFile(file->path, target));
    if (elsewhere || !installed) UPD_DeleteFile(file->path);
    RemoveSideFile(file);
    Forget(file);
    return installed;
}

int CURL_HTTP_KeepArchive(DownloadFile *file, const char *target, char *archiveFile,
                          int capacity)
{
    FILE *stream = file->stream;
    file->stream = NULL;
    int kept = fclose(stream) == 0;
    archiveFile[0] = '\0';
    if (kept && file->partial) {
        FILE *own = UPD_CreateTempBeside(target, archiveFile, capacity);
        if (own != NULL) {
            fclose(own);
            kept = UPD_ReplaceFile(file->path, archiveFile);
            if (!kept) UPD_DeleteFile(archiveFile);
        } else {
            /* No room for even an empty file: the archive takes its own name, as the one
             * thing left to do that needs none. */
            archiveFile[0] = '\0';
            kept = UPD_ReplaceFile(file->path, target);
        }
    } else if (kept) {
        UPD_FormatString(archiveFile, capacity, "%s", file->path);
    }
    RemoveSideFile(file);
    if (!kept) {
        UPD_DeleteFile(file->path);
        archiveFile[0] = '\0';
    }
    Forget(file);
    return kept;
}
