/* http.h: the updater's single HTTP transfer slot over the libcurl multi interface: one
 * transfer at a time, into a file (through a temporary file) or a caller's buffer. */
#ifndef QV_HTTP_H
#define QV_HTTP_H

#include <stdio.h>

#include "base/settings.h"
#include "catalogue/digest.h"

enum {
    TRANSFER_RUNNING = 0, /* poll result: not finished yet */
    TRANSFER_DONE = 1,    /* poll and wait result: finished well */
    TRANSFER_FAILED = 666 /* poll and wait result: failed, already reported */
};

/* What a file download is, decided by the one who asks for it; it says what the download
 * must prove and what follows it. */
enum DownloadKind {
    DOWNLOAD_FILE = 0,      /* a file with no proof of its own: it needs a length and the
                               whole range; nothing follows */
    DOWNLOAD_PACKAGE = 1,   /* a package, hashed as it arrives against digest */
    DOWNLOAD_ARCHIVE = 2,   /* a zipped package, unpacked when it has arrived; its package
                               must hash to unpackedDigest (NULL = any bytes) */
    DOWNLOAD_INSTALLER = 3, /* an installer, checked against installerSignature and run */
    DOWNLOAD_PATCH = 4      /* a patch of at most sizeLimit bytes, fetched in one attempt
                               and never kept for a later run */
};

/* A file download as its caller asks for it. The texts are the caller's and must live until
 * the transfer ends (as a memory transfer's buffer does). */
struct DownloadRequest {
    DownloadKind kind;
    const ExpectedDigest *digest;   /* what the downloaded file itself must hash to, checked
                                       as it arrives, before anything uses it (a package's
                                       signature, or any file the release manifest lists);
                                       NULL = no digest rule */
    const ExpectedDigest *unpackedDigest; /* ARCHIVE: what its package must hash to once
                                       unpacked; NULL = any bytes */
    const char *installerSignature; /* INSTALLER: its minisign text; NULL = none arrived */
    const char *recordName;         /* INSTALLER: the name of the catalogue record whose
                                       offer named it ("quorvalin.exe"), under which its run
                                       is remembered; NULL = none */
    const char *shownName;          /* the name messages give the file; NULL = the target */
    const char *partialBeside;      /* path whose "PATH.qvpart" keeps the partial download
                                       when the target lies elsewhere (an installer's private
                                       folder); NULL = beside the target */
    long long unpackedSize;         /* ARCHIVE: its package's size in bytes, which must fit
                                       on the disk beside it; 0 = not known */
    long long sizeLimit;            /* the most bytes it may have (a patch's announced size,
                                       or the size the release manifest lists); 0 = no
                                       limit */
};

/* A finished, whole and proven file download as the completion step receives it: the file
 * lies at path (an archive at file, a name of this run's own). Valid during the call. */
struct FinishedDownload {
    DownloadKind kind;
    const char *path;               /* the target: where the file now lies */
    const char *file;               /* ARCHIVE: the file that holds it; else path */
    const char *shownName;          /* the name messages give it */
    const ExpectedDigest *unpackedDigest; /* as requested; NULL = none */
    const char *installerSignature; /* as requested; NULL = none */
    const char *recordName;         /* as requested; NULL = none */
};

/* Starts the library (without its own socket start-up) and the multi handle, and registers
 * CURL_HTTP_Shutdown with UPD_AtShutdown. */
void CURL_HTTP_Init(void);

/* Releases what CURL_HTTP_Init started; does nothing when it did not succeed or never ran. */
void CURL_HTTP_Shutdown(void);

/* Registers the completion step of the layer above. complete runs after a good file download
 * and returns 1 when it started (or refused) an installer; the polls then call cleanup with
 * the same record until it returns 1. Either may be NULL: downloads then need no completion,
 * or an installer no clean-up. */
void CURL_HTTP_SetCompletion(int (*complete)(const FinishedDownload *done),
                             int (*cleanup)(const FinishedDownload *done));

/* Sets the transport security every fetch of the updater uses on a libcurl easy handle
 * (CURL *): peer and host name verified, TLS 1.2 or later, and the build's own authorities
 * alone when it has any. */
void CURL_HTTP_SetTransportSecurity(void *easy);

/* Starts a file transfer of address into target (written through a temporary file beside
 * it), or for target "qv_upd.exe" hands address to the browser and exits with status 0.
 * An address on the run's hosts (hosts.h) is fetched from them in rounds, starting at the
 * host that answered the previous fetch (a patch only from the address given).
 * request (NULL = a DOWNLOAD_FILE) is copied; its texts stay the caller's until the transfer
 * ends. A blank target or address, or an uncreatable target, is a fatal stop. */
void CURL_HTTP_StartDownload(const char *address, const char *target,
                             const DownloadRequest *request);

/* Starts a memory transfer of address into buffer (capacity bytes, zeros beyond what
 * arrives); keeps at most capacity - 1 bytes of the text. A refusal prints a message and
 * starts nothing, and the wait then returns TRANSFER_FAILED. */
void CURL_HTTP_StartMD5Checksum_Download(const char *address, char *buffer, int capacity);

/* As CURL_HTTP_StartMD5Checksum_Download; with quiet set, a failed fetch prints nothing (the
 * caller says what it means). */
void CURL_HTTP_StartTextFetch(const char *address, char *buffer, int capacity, int quiet);

/* Starts a quiet memory transfer of address into buffer, which must hold the whole text: a
 * text of capacity bytes or more fails the fetch (marked tooLong in its outcome) instead of
 * ending the run. An address on the run's hosts is fetched from them in rounds, as a file
 * download is. Failures print nothing (but a busy server's wait); CURL_HTTP_LastTextOutcome
 * tells how the last try ended. */
void CURL_HTTP_StartBoundedTextFetch(const char *address, char *buffer, int capacity);

/* As CURL_HTTP_StartBoundedTextFetch, asking every cache on the way for a copy fresh from the
 * server ("Cache-Control: no-cache"). */
void CURL_HTTP_StartFreshTextFetch(const char *address, char *buffer, int capacity);

/* How the last memory transfer ended. */
struct TextOutcome {
    long status; /* the HTTP status; 0 = no answer (no connection, a stall, a TLS failure) */
    int tooLong; /* 1 when the text reached its limit */
    int length;  /* bytes of the text received, also those not kept */
    const char *failure; /* why a fetch with a good status failed (a stall, a cut), as the
                            library says it (static text); NULL = it did not, or the status
                            says why */
};

/* Copies the outcome of the last memory transfer that ended (all zero before the first). */
void CURL_HTTP_LastTextOutcome(TextOutcome *outcome);

/* One step of the current transfer: TRANSFER_RUNNING, TRANSFER_DONE or TRANSFER_FAILED. */
int CURL_HTTP_Poll(void);

/* Polls, sleeping 1 ms after each poll, until a result: TRANSFER_DONE or TRANSFER_FAILED
 * (at once when no transfer is attached). */
int CURL_HTTP_WaitForTransfer(void);

/* ---- Test seams: called only by the tests. ---- */

/* Drops the multi handle as if curl_multi_init had failed: every later start is refused. */
void CURL_HTTP_ForgetLibrary(void);

#endif
