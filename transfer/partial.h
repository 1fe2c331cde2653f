/* partial.h: the file one download writes into, and how it outlives a run that does not
 * finish: the resumable "PLACE.qvpart" with its side file, or a temporary file of this run. */
#ifndef QV_PARTIAL_H
#define QV_PARTIAL_H

#include <stdio.h>

#include "base/settings.h"

enum { UPD_VALIDATOR_CAPACITY = 128 /* bytes of a version the server names, NUL included */ };

/* The file one download writes into, from its start to its end. */
struct DownloadFile {
    FILE *stream;                 /* open for binary writing, positioned at its end; NULL = none */
    char path[UPD_PATH_CAPACITY]; /* its path; "" = none */
    int partial;                  /* 1: path is "PLACE.qvpart", which with its side file
                                     "PLACE.qvpart.meta" may outlive the run; 0: a temporary
                                     file of this run, "TARGET.PID-N.qvtmp" */
    long long length;             /* bytes in the file, kept ones included; 0 with no file */
    long long writtenBack;        /* bytes from the start whose write to the disk has been
                                     started (UPD_StartWriteBack); 0 = none yet */
};

/* What an earlier run left in a partial that this download continues. */
struct KeptPartial {
    long long bytes;                        /* bytes kept; 0 = nothing to continue */
    char validator[UPD_VALIDATOR_CAPACITY]; /* the version the server named for them; "" with
                                               bytes 0 */
};

/* Opens the file of a download of address into target. A download that can prove what it
 * must end as (resumeKey not "") goes to "PLACE.qvpart" beside place (target itself, or where
 * the partial must outlive target's folder); when the side file names this address and this
 * resumeKey with a version, the kept bytes stay, go through the running digest again when
 * digest is 1, and *kept tells how many; a partial kept for anything else is emptied first.
 * Anything else, or a partial another run holds, gets a new temporary file beside target.
 * Returns 1 with *file open, 0 when no file could be had (*file then holds none). */
int CURL_HTTP_OpenDownloadFile(DownloadFile *file, const char *target, const char *place,
                               const char *address, const char *resumeKey, int digest,
                               KeptPartial *kept);

/* Appends length bytes of the download to its file, starting the disk write of what lies
 * UPD_WRITE_BACK_STEP behind, so that the sync before it takes its target's place is short.
 * Returns the bytes written, fewer than length when the file could not take them. */
size_t CURL_HTTP_WriteDownloadFile(DownloadFile *file, const void *data, size_t length);

/* Empties the file for a download that begins again at its first byte; a partial's side
 * file goes with the bytes it described. 1 on success. */
int CURL_HTTP_EmptyDownloadFile(DownloadFile *file);

/* Writes a partial's side file: the address, the version the server named (validator) and
 * what the file must end as (resumeKey), so that the next run can trust what it keeps.
 * Without a version the side file goes. Does nothing for a temporary file. */
void CURL_HTTP_DescribePartial(const DownloadFile *file, const char *address,
                               const char *validator, const char *resumeKey);

/* Closes the file of a download that did not finish. With keep set, a partial stays, with
 * its side file, for the next run (closing it releases this run's hold on it); anything else
 * is removed, a partial's side file with it. *file then holds none. */
void CURL_HTTP_CloseDownloadFile(DownloadFile *file, int keep);

/* Puts a finished download in target's place: its data reach the disk first, then it is
 * renamed over target, so that a power cut leaves the old file or the whole new one. With
 * elsewhere set (a partial that lies away from target, perhaps on another disk) it is copied
 * to target instead and removed. Returns 1 on success; the file goes either way. */
int CURL_HTTP_InstallDownloadFile(DownloadFile *file, const char *target, int elsewhere);

/* Keeps a finished archive for its unpacking under a name of this run's own (the temporary
 * file's, or a new one for a partial, which another run could otherwise take up again), so
 * that two runs fetching the same archive never unpack or remove each other's; writes that
 * name into archiveFile (capacity bytes), or "" when it had to take target itself (no room
 * for even an empty file). It is removed once unpacked, so it needs no sync. 1 on success. */
int CURL_HTTP_KeepArchive(DownloadFile *file, const char *target, char *archiveFile,
                          int capacity);

#endif
