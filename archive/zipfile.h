/* zipfile.h: read access to single entries of zip archives through a table of eight
 * handles, and the extraction of one entry into a plain file. */
#ifndef QV_ZIPFILE_H
#define QV_ZIPFILE_H

#include <stdint.h>
#include <stdio.h>

#include "catalogue/digest.h"

enum {
    FS_MAX_OPEN = 8,           /* slots; handles run from 1 to 8, 0 = no handle */
    FS_NAME_CAPACITY = 324,    /* "archive/entry", used in messages */
    FS_EXTRACT_BUFFER = 8192   /* bytes moved per read while extracting */
};

/* One slot of the table; free when both reader and writer are NULL. */
struct CompressedFile {
    char name[FS_NAME_CAPACITY]; /* "%s/%s" of archive path and entry name */
    int mode;                    /* mode asked for at opening; only 0 (read) is accepted */
    void *reader;                /* unzFile positioned on the open entry, NULL = none */
    void *writer;                /* reserved for writing; never filled, always NULL */
};

/* Takes the first free slot, copies name into it and stores its handle in *handleOut.
 * Returns the slot, or NULL after printing "FS_HandleForZip: none free". */
CompressedFile *FS_HandleForZip(const char *name, int *handleOut);

/* Returns the slot of handle 1..8, or NULL after printing "FS_GetZipByHandlep: out of range". */
CompressedFile *FS_GetZipByHandlep(int handle);

/* Opens archivePath in slot and positions it on entryName (letters compared without
 * regard to case, folder part included). Returns the entry's uncompressed size, or -1. */
int64_t FS_OpenCompressedFileRead(CompressedFile *slot, const char *archivePath,
                               const char *entryName);

/* Opens entryName of archivePath for reading (mode must be 0). Returns its uncompressed size
 * and a handle in *handleOut, or -1 and handle 0. */
int64_t FS_FOpenCompressedFile(const char *archivePath, const char *entryName, int *handleOut,
                            int mode);

/* Reads up to length bytes of the open entry into buffer (caller's, length bytes).
 * Returns the count placed; fewer at the entry's end or on an error, 0 for a bad handle. */
int FS_ReadCompressed(void *buffer, int length, int handle);

/* Closes the entry and its archive and frees the slot. Returns 0, or -1 when the entry's
 * checksum did not match what was read (or the handle was bad). */
int FS_CloseCompressedFile(int handle);

/* Unpacks entryName of archivePath into targetPath through a temporary file beside it; the
 * target is replaced only when every byte was written and the checksum matched. Returns the
 * entry's size, or -1 with targetPath untouched. */
int64_t FS_ExtractCompressedFile(const char *targetPath, const char *archivePath,
                              const char *entryName);

/* As FS_ExtractCompressedFile, and the unpacked bytes, hashed as they are written, must also
 * match expected (NULL = no digest).
 * The archive is read from archiveFile (NULL = archivePath); messages name archivePath. */
int64_t FS_ExtractVerifiedFile(const char *targetPath, const char *archivePath,
                               const char *archiveFile, const char *entryName,
                               const ExpectedDigest *expected);

/* Checks, writing nothing, that entryName of the zip archive open in archive (for binary
 * reading, its writes flushed; it stays open, at any position) unpacks whole, its checksum
 * right, to bytes that match expected (NULL = any bytes).
 * Messages under -debug name archivePath. Returns the entry's size, or -1. */
int64_t FS_CheckArchiveEntry(FILE *archive, const char *archivePath, const char *entryName,
                             const ExpectedDigest *expected);

/* The package an archive of packages unpacks into, beside it: archivePath up to its first
 * "." and ".pak" ("data/pak6.zip" gives "data/pak6.pak"), written into packagePath (capacity
 * bytes). Returns the entry that holds it, the package's file name ("pak6.pak"), a pointer
 * into packagePath. */
const char *FS_PackageOfArchive(const char *archivePath, char *packagePath, int capacity);

#endif
