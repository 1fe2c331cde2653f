/* zipfile.cpp: a fixed table of handles onto entries of zip archives read with minizip,
 * and the extraction of one entry that replaces its target only when complete and intact. */
#include "archive/zipfile.h"

#include <stdio.h>
#include <string.h>

#include <unzip.h>

#include "base/console.h"
#include "catalogue/digest.h"
#include "platform/platform.h"

static CompressedFile zipSlots[FS_MAX_OPEN];

/* unzLocateFile's case sensitivity argument: 2 compares letters without regard to case. */
enum { CASE_INSENSITIVE = 2 };

/* Stream buffer of the file an entry is extracted into: the 8 KiB pieces read from the
 * entry are gathered into large writes, which saves most of the system calls. Given
 * explicitly, since the C library ignores a size passed to setvbuf without a buffer. */
enum { EXTRACT_WRITE_BUFFER = 256 * 1024 };
static char extractWriteBuffer[EXTRACT_WRITE_BUFFER];

static void ClearSlot(CompressedFile *slot) { memset(slot, 0, sizeof *slot); }

CompressedFile *FS_HandleForZip(const char *name, int *handleOut)
{
    for (int i = 0; i < FS_MAX_OPEN; i++) {
        CompressedFile *slot = &zipSlots[i];
        if (slot->reader == NULL && slot->writer == NULL) {
            UPD_FormatString(slot->name, sizeof slot->name, "%s", name);
            *handleOut = i + 1;
            return slot;
        }
    }
    UPD_Print("FS_HandleForZip: none free");
    return NULL;
}

CompressedFile *FS_GetZipByHandlep(int handle)
{
    if (handle < 1 || handle > FS_MAX_OPEN) {
        UPD_Print("FS_GetZipByHandlep: out of range");
        return NULL;
    }
    return &zipSlots[handle - 1];
}

/* As FS_OpenCompressedFileRead, reading the archive from archiveFile while every message
 * names archivePath. */
static int64_t OpenEntryRead(CompressedFile *slot, const char *archivePath,
                             const char *archiveFile, const char *entryName)
{
    unzFile reader = unzOpen(archiveFile);
    if (reader != NULL) {
        if (unzLocateFile(reader, entryName, CASE_INSENSITIVE) == UNZ_OK &&
            unzOpenCurrentFile(reader) == UNZ_OK) {
            slot->reader = reader;
            UPD_DebugPrint("FS_OpenCompressedFileRead: %s (found in %s)\n", entryName,
                           archivePath);
            unz_file_info64 info;
            unzGetCurrentFileInfo64(reader, &info, NULL, 0, NULL, 0, NULL, 0);
            return (int64_t)info.uncompressed_size;
        }
        unzClose(reader);
    }
    UPD_DebugPrint("FS_OpenCompressedFileRead: couldn't find %s\n", slot->name);
    return -1;
}

int64_t FS_OpenCompressedFileRead(CompressedFile *slot, const char *archivePath,
                               const char *entryName)
{
    return OpenEntryRead(slot, archivePath, archivePath, entryName);
}

/* As FS_FOpenCompressedFile, reading the archive from archiveFile. */
static int64_t OpenEntry(const char *archivePath, const char *archiveFile, const char *entryName,
                         int *handleOut, int mode)
{
    char name[FS_NAME_CAPACITY];
    UPD_FormatString(name, sizeof name, "%s/%s", archivePath, entryName);
    CompressedFile *slot = FS_HandleForZip(name, handleOut);
    if (slot == NULL) {
        *handleOut = 0;
        return -1;
    }
    slot->mode = mode;
    if (mode != 0) {
        UPD_DebugPrint("FS_FOpenCompressedFile: bad mode (%i)", mode);
        ClearSlot(slot);
        *handleOut = 0;
        return -1;
    }
    int64_t size = OpenEntryRead(slot, archivePath, archiveFile, entryName);
    if (size == -1) {
        ClearSlot(slot);
        *handleOut = 0;
    }
    return size;
}

int64_t FS_FOpenCompressedFile(const char *archivePath, const char *entryName, int *handleOut,
                            int mode)
{
    return OpenEntry(archivePath, archivePath, entryName, handleOut, mode);
}

int FS_ReadCompressed(void *buffer, int length, int handle)
{
    CompressedFile *slot = FS_GetZipByHandlep(handle);
    if (slot == NULL || slot->reader == NULL) return 0;
    char *position = (char *)buffer;
    int remaining = length;
    while (remaining > 0) {
        int got = unzReadCurrentFile((unzFile)slot->reader, position, (unsigned)remaining);
        if (got == 0) {
            UPD_DebugPrint("FS_ReadCompressed: 0 bytes read from %s\n", slot->name);
            return length - remaining;
        }
        if (got < 0) {
            if (got == -1) UPD_DebugPrint("FS_ReadCompressed: -1 bytes read from %s", slot->name);
            return length - remaining;
        }
        position += got;
        remaining -= got;
    }
    return length;
}

int FS_CloseCompressedFile(int handle)
{
    CompressedFile *slot = FS_GetZipByHandlep(handle);
    if (slot == NULL) return -1;
    int result = 0;
    if (slot->reader != NULL) {
        if (unzCloseCurrentFile((unzFile)slot->reader) != UNZ_OK) result = -1;
        unzClose((unzFile)slot->reader);
    }
    ClearSlot(slot);
    return result;
}

int64_t FS_ExtractCompressedFile(const char *targetPath, const char *archivePath,
                              const char *entryName)
{
    return FS_ExtractVerifiedFile(targetPath, archivePath, NULL, entryName, NULL);
}

int64_t FS_ExtractVerifiedFile(const char *targetPath, const char *archivePath,
                               const char *archiveFile, const char *entryName,
                               const char *digestText)
{
    int handle = 0;
    int64_t size = OpenEntry(archivePath, archiveFile != NULL ? archiveFile : archivePath,
                             entryName, &handle, 0);
    if (size == -1) {
        /* Said plainly: the download completed, yet the package is not the new one. */
        UPD_Print("Error: could not unpack %s: no entry %s in %s; it was left as it was\n",
                  targetPath, entryName, archivePath);
        return -1;
    }

    char tempPath[FS_NAME_CAPACITY];
    FILE *target = UPD_CreateTempBeside(targetPath, tempPath, sizeof tempPath);
    if (target == NULL) {
        UPD_Print("Error: cannot create a temporary file for %s\n", targetPath);
        FS_CloseCompressedFile(handle);
        return -1;
    }
    setvbuf(target, extractWriteBuffer, _IOFBF, sizeof extractWriteBuffer);
    UPD_Print("Decompressing %s...\n", archivePath);

    if (digestText != NULL) UPD_StreamDigestStart();
    char buffer[FS_EXTRACT_BUFFER];
    int whole = 1;      /* every byte read reached the file */
    int readError = 0;  /* the reader stopped before the entry's end */
    int64_t total = 0;
    for (;;) {
        int got = FS_ReadCompressed(buffer, sizeof buffer, handle);
        if (got <= 0) break;
        total += got;
        if (fwrite(buffer, 1, (size_t)got, target) != (size_t)got) {
            whole = 0;
            break;
        }
        if (digestText != NULL) UPD_StreamDigestFeed(buffer, (size_t)got);
    }
    /* The reader hands out no more than the entry holds; fewer means it stopped early. */
    if (whole && total != size) readError = 1;
    /* The data reach the disk before the rename, so a power cut leaves old or new whole. */
    if (!UPD_CloseSynced(target)) whole = 0;
    int checksumBad = FS_CloseCompressedFile(handle) != 0;
    int digestBad = digestText != NULL && !UPD_StreamDigestMatches(digestText);

    if (!whole || readError || checksumBad || digestBad) {
        UPD_DeleteFile(tempPath);
        UPD_Print("Error: could not unpack %s: %s; it was left as it was\n", targetPath,
                  !whole ? "the file could not be written" :
                  checksumBad ? "the entry is corrupt (checksum mismatch)" :
                  readError ? "the entry could not be read to its end" :
                              "it does not match its signature");
        return -1;
    }
    if (!UPD_ReplaceFile(tempPath, targetPath)) {
        UPD_DeleteFile(tempPath);
        UPD_Print("Error: could not replace %s\n", targetPath);
        return -1;
    }
    UPD_Print("Finished!\n");
    return size;
}
