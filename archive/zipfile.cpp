/* zipfile.cpp: a fixed table of handles onto entries of zip archives read with minizip,
 * and the extraction of one entry that replaces its target only when complete and intact. */
#include "archive/zipfile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <unzip.h>

#include "base/console.h"
#include "base/outcome.h"
#include "catalogue/catalogue.h"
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

/* minizip reads an archive the caller holds open through these: the stream is the caller's
 * (the functions' opaque pointer), and closing the archive leaves it open. */
static voidpf ZCALLBACK OpenCallersStream(voidpf opaque, const void *filename, int mode)
{
    (void)filename;
    (void)mode;
    return opaque;
}

static int ZCALLBACK KeepCallersStream(voidpf opaque, voidpf stream)
{
    (void)opaque;
    (void)stream;
    return 0;
}

/* Opens the archive in stream (open for binary reading) without taking it. */
static unzFile OpenStream(FILE *stream)
{
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = OpenCallersStream;
    functions.zclose_file = KeepCallersStream;
    functions.opaque = stream;
    return unzOpen2_64("", &functions);
}

/* minizip opens an archive by its path through this, with the platform's open, which takes
 * any name the system has: minizip's own fopen reads a name in Windows' ANSI code page. */
static voidpf ZCALLBACK OpenByPath(voidpf opaque, const void *filename, int mode)
{
    (void)opaque;
    if (filename == NULL ||
        (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
        return NULL;
    return UPD_OpenFile((const char *)filename, "rb");
}

/* Opens the archive at path for reading; minizip closes the file with the archive. */
static unzFile OpenPath(const char *path)
{
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = OpenByPath;
    return unzOpen2_64(path, &functions);
}

/* As FS_OpenCompressedFileRead, reading the archive from stream when it is not NULL, else
 * from archiveFile, while every message names archivePath. */
static int64_t OpenEntryRead(CompressedFile *slot, const char *archivePath,
                             const char *archiveFile, FILE *stream, const char *entryName)
{
    unzFile reader = stream != NULL ? OpenStream(stream) : OpenPath(archiveFile);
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
    return OpenEntryRead(slot, archivePath, archivePath, NULL, entryName);
}

/* As FS_FOpenCompressedFile, reading the archive from stream, else from archiveFile. */
static int64_t OpenEntry(const char *archivePath, const char *archiveFile, FILE *stream,
                         const char *entryName, int *handleOut, int mode)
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
    int64_t size = OpenEntryRead(slot, archivePath, archiveFile, stream, entryName);
    if (size == -1) {
        ClearSlot(slot);
        *handleOut = 0;
    }
    return size;
}

int64_t FS_FOpenCompressedFile(const char *archivePath, const char *entryName, int *handleOut,
                            int mode)
{
    return OpenEntry(archivePath, archivePath, NULL, entryName, handleOut, mode);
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

/* What reading an open entry to its end found. */
struct EntryPass {
    int unwritten;   /* a write to the target failed */
    int diskFull;    /* ... because the disk is full */
    int cut;         /* the reader stopped before the entry's end */
    int checksumBad; /* the entry's checksum did not match */
    int digestBad;   /* the bytes do not hash to the signature text's digest */
};

/* Reads the open entry of handle (size bytes) to its end and closes it: each piece goes to
 * target (NULL = nowhere) and, with expected, through the running digest. */
static EntryPass PassEntry(int handle, int64_t size, FILE *target,
                           const ExpectedDigest *expected)
{
    EntryPass pass = {0, 0, 0, 0, 0};
    if (expected != NULL) UPD_StreamDigestStart(expected->algorithm);
    char buffer[FS_EXTRACT_BUFFER];
    int64_t total = 0;
    int64_t writtenBack = 0; /* bytes whose write to the disk has been started */
    for (;;) {
        int got = FS_ReadCompressed(buffer, sizeof buffer, handle);
        if (got <= 0) break;
        total += got;
        if (target != NULL && fwrite(buffer, 1, (size_t)got, target) != (size_t)got) {
            pass.unwritten = 1;
            pass.diskFull = UPD_WriteFoundDiskFull();
            break;
        }
        /* All but the stream's buffer has reached the system: its disk write starts now, so
         * that the sync before the rename is short. */
        int64_t handed = total - EXTRACT_WRITE_BUFFER;
        if (target != NULL && handed - writtenBack >= UPD_WRITE_BACK_STEP) {
            UPD_StartWriteBack(target, writtenBack, handed - writtenBack);
            writtenBack = handed;
        }
        if (expected != NULL) UPD_StreamDigestFeed(buffer, (size_t)got);
    }
    /* The reader hands out no more than the entry holds; fewer means it stopped early. */
    if (!pass.unwritten && total != size) pass.cut = 1;
    pass.checksumBad = FS_CloseCompressedFile(handle) != 0;
    pass.digestBad = expected != NULL && !UPD_StreamDigestMatchesExpected(expected);
    return pass;
}

int64_t FS_ExtractVerifiedFile(const char *targetPath, const char *archivePath,
                               const char *archiveFile, const char *entryName,
                               const ExpectedDigest *expected)
{
    int handle = 0;
    int64_t size = OpenEntry(archivePath, archiveFile != NULL ? archiveFile : archivePath, NULL,
                             entryName, &handle, 0);
    if (size == -1) {
        /* Said plainly: the download completed, yet the package is not the new one. */
        UPD_Print("Error: could not unpack %s: no entry %s in %s; it was left as it was\n",
                  targetPath, entryName, archivePath);
        UPD_NoteCause(CAUSE_MISMATCH, 0, 0, NULL);
        return -1;
    }

    char tempPath[FS_NAME_CAPACITY];
    FILE *target = UPD_CreateTempBeside(targetPath, tempPath, sizeof tempPath);
    if (target == NULL) {
        UPD_Print("Error: cannot create a temporary file for %s\n", targetPath);
        UPD_NoteCause(CAUSE_NOT_WRITABLE, 0, 0, targetPath);
        FS_CloseCompressedFile(handle);
        return -1;
    }
    setvbuf(target, extractWriteBuffer, _IOFBF, sizeof extractWriteBuffer);
    UPD_Print("Decompressing %s...\n", archivePath);

    EntryPass pass = PassEntry(handle, size, target, expected);
    /* The data reach the disk before the rename, so a power cut leaves old or new whole. */
    if (!UPD_CloseSynced(target)) {
        pass.diskFull = pass.diskFull || UPD_WriteFoundDiskFull();
        pass.unwritten = 1;
    }
    if (pass.unwritten || pass.cut || pass.checksumBad || pass.digestBad) {
        UPD_DeleteFile(tempPath);
        UPD_Print("Error: could not unpack %s: %s; it was left as it was\n", targetPath,
                  pass.diskFull  ? "the disk is full" :
                  pass.unwritten ? "the file could not be written" :
                  pass.checksumBad ? "the entry is corrupt (checksum mismatch)" :
                  pass.cut ? "the entry could not be read to its end" :
                             "it does not match its signature");
        UPD_NoteCause(pass.diskFull    ? CAUSE_DISK_FULL :
                      pass.unwritten   ? CAUSE_NOT_WRITABLE :
                                         CAUSE_MISMATCH,
                      0, 0, targetPath);
        return -1;
    }
    if (!UPD_ReplaceFile(tempPath, targetPath)) {
        UPD_DeleteFile(tempPath);
        UPD_Print("Error: could not replace %s\n", targetPath);
        UPD_NoteCause(CAUSE_NOT_WRITABLE, 0, 0, targetPath);
        return -1;
    }
    UPD_Print("Finished!\n");
    return size;
}

int64_t FS_CheckArchiveEntry(FILE *archive, const char *archivePath, const char *entryName,
                             const ExpectedDigest *expected)
{
    int handle = 0;
    int64_t size = OpenEntry(archivePath, archivePath, archive, entryName, &handle, 0);
    if (size == -1) return -1;
    EntryPass pass = PassEntry(handle, size, NULL, expected);
    return pass.cut || pass.checksumBad || pass.digestBad ? -1 : size;
}

const char *FS_PackageOfArchive(const char *archivePath, char *packagePath, int capacity)
{
    char stem[FS_NAME_CAPACITY];
    UPD_FormatString(stem, sizeof stem, "%s", archivePath);
    UPD_StripExtension(stem, stem);
    UPD_FormatString(packagePath, capacity, "%s.pak", stem);
    const char *slash = strrchr(packagePath, '/');
    return slash != NULL ? slash + 1 : packagePath;
}
