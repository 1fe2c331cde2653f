/* http.h: the updater's single HTTP transfer slot over the libcurl multi interface: one
 * transfer at a time, into a file (through a temporary file) or a caller's buffer. */
#ifndef QV_HTTP_H
#define QV_HTTP_H

#include <stdio.h>

#include "base/settings.h"

enum {
    TRANSFER_RUNNING = 0, /* poll result: not finished yet */
    TRANSFER_DONE = 1,    /* poll and wait result: finished well */
    TRANSFER_FAILED = 666 /* poll and wait result: failed, already reported */
};

enum TransferKind {
    TRANSFER_NONE = 0,    /* no transfer */
    TRANSFER_MEMORY = 1,  /* into a memory buffer (signature and name texts) */
    TRANSFER_FILE = 2,    /* into a file */
    TRANSFER_ARCHIVE = 3  /* into a file whose target path contains ".zip" */
};

enum {
    RANGE_WHOLE = 0,   /* no Content-Range, or one covering the whole file */
    RANGE_OPEN = 1,    /* from byte 0, of a total the server does not know */
    RANGE_PARTIAL = 2  /* less than the whole file */
};

/* What a file download must prove before it counts, and how messages name it. The texts are
 * the caller's and must live until the transfer ends (as a memory transfer's buffer does). */
struct DownloadProof {
    const char *digestText;         /* 32 hex digits the package must hash to (for an archive,
                                       the package it unpacks into); NULL = no digest rule */
    const char *installerSignature; /* minisign text of an installer; NULL = not an installer */
    const char *shownName;          /* the name messages give the file; NULL = the target */
    const char *partialBeside;      /* path whose "PATH.qvpart" keeps the partial download
                                       when the target lies elsewhere (an installer's private
                                       folder); NULL = beside the target */
    long long patchLimit;           /* a patch: the most bytes it may have; it is fetched in
                                       one attempt and never kept for a later run; 0 = none */
};

/* The one transfer slot: one transfer's state, from a start operation to
 * CURL_HTTP_FinishTransfer. Written by the start operations and the poll; the completion
 * step reads kind, outputPath and installerSignature. */
struct TransferState {
    int initialised;          /* 1 after CURL_HTTP_Init ran */
    int globalInitResult;     /* the library's global start-up result; 0 = started */
    void *multi;              /* CURLM *, created when globalInitResult is 0 */
    void *easy;               /* CURL * of the transfer in progress, NULL = none */
    TransferKind kind;        /* what the current transfer writes to; TRANSFER_NONE = idle */
    FILE *outputFile;         /* temporary file of a file transfer, NULL = none */
    int writeFailed;          /* 1 when a write to outputFile was short */
    int overLimit;            /* 1 when a patch brought more bytes than its limit */
    int bodyFramed;           /* 1 when the answer's Content-Length or chunked encoding marks
                                 the end of its body, so that a cut body shows as one */
    int rangeState;           /* the answer's Content-Range: RANGE_WHOLE (or none),
                                 RANGE_OPEN ("bytes 0-N/" and a star) or RANGE_PARTIAL */
    int digesting;            /* 1 while the received bytes are hashed (a package) */
    int attempt;              /* of the current file transfer: 1, 2 or 3 */
    int startedOver;          /* 1 once a refused range (416) made it start over */
    long long keptBytes;      /* bytes of the file in the temporary file */
    long long rangeFrom;      /* first byte the current attempt asked for; 0 = all */
    long long rangeFirst;     /* first byte of the answer's Content-Range; -1 = none */
    long answerStatus;        /* status line of the answer being received; 0 = none yet */
    char validator[128];      /* the file's version as the server named it in its last whole
                                 answer: its ETag, else its Last-Modified; "" = none */
    char answerValidator[128];/* the same, of the answer being received */
    void *requestHeaders;     /* curl_slist * of the current attempt's If-Range; NULL = none */
    int textTooLong;          /* 1 when a fetched text reached the limit of a text */
    char outputPath[UPD_PATH_CAPACITY];  /* target of the current or last file transfer */
    char tempPath[UPD_PATH_CAPACITY];    /* its temporary file; "" = none */
    char archiveFile[UPD_PATH_CAPACITY]; /* a finished archive, under a name of this run's
                                            own until the completion step unpacks and removes
                                            it; "" = the archive lies at outputPath */
    int partial;              /* 1 when tempPath is the resumable TARGET.qvpart, kept (with
                                 its TARGET.qvpart.meta) when the transfer does not finish */
    int resumed;              /* 1 when this transfer continued a partial of an earlier run */
    char resumeKey[33];       /* what a partial must end as, kept in its side file: the
                                 package's digest, or the MD5 of an installer's signature
                                 text; "" = the download cannot resume */
    char currentAddress[UPD_ADDRESS_CAPACITY]; /* address of the current transfer */
    char *sinkBuffer;         /* memory transfer target (caller's), NULL = none */
    int sinkCapacity;         /* its size in bytes */
    int sinkLength;           /* bytes of the text received so far, also those not kept */
    int quiet;                /* 1: a failed memory transfer prints nothing */
    DownloadProof proof;      /* of the current file transfer; all NULL = none */
    char shownName[UPD_PATH_CAPACITY]; /* the name messages give the current file */
    int cleaningUp;           /* 1 after the completion step started an installer: the
                                 polls then run its clean-up until it reports done */
};

extern TransferState upd_transfer;

/* Starts the library (without its own socket start-up) and the multi handle, and registers
 * CURL_HTTP_Shutdown with UPD_AtShutdown. */
void CURL_HTTP_Init(void);

/* Releases what CURL_HTTP_Init started; does nothing when it did not succeed or never ran. */
void CURL_HTTP_Shutdown(void);

/* Registers the completion step of the layer above. complete runs after a good file download
 * and returns 1 when it started an installer; the polls then call cleanup until it returns 1.
 * Either may be NULL: downloads then need no completion, or an installer no clean-up. */
void CURL_HTTP_SetCompletion(int (*complete)(void), int (*cleanup)(void));

/* Sets the transport security every fetch of the updater uses on a libcurl easy handle
 * (CURL *): peer and host name verified, TLS 1.2 or later, and the build's own authorities
 * alone when it has any. */
void CURL_HTTP_SetTransportSecurity(void *easy);

/* Starts a file transfer of address into target (written through a temporary file beside
 * it), or for target "qv_upd.exe" hands address to the browser and exits with status 0.
 * proof (NULL = none) is copied; its texts stay the caller's until the transfer ends. A blank
 * target or address, or an uncreatable target, is a fatal stop. */
void CURL_HTTP_StartDownload(const char *address, const char *target, const DownloadProof *proof);

/* Starts a memory transfer of address into buffer (capacity bytes, zeros beyond what
 * arrives); keeps at most capacity - 1 bytes of the body's first piece. A refusal prints a
 * message and starts nothing, and the wait then returns TRANSFER_FAILED. */
void CURL_HTTP_StartMD5Checksum_Download(const char *address, char *buffer, int capacity);

/* As CURL_HTTP_StartMD5Checksum_Download; with quiet set, a failed fetch prints nothing (the
 * caller says what it means). */
void CURL_HTTP_StartTextFetch(const char *address, char *buffer, int capacity, int quiet);

/* One step of the current transfer: TRANSFER_RUNNING, TRANSFER_DONE or TRANSFER_FAILED. */
int CURL_HTTP_Poll(void);

/* Polls, sleeping 1 ms after each poll, until a result: TRANSFER_DONE or TRANSFER_FAILED
 * (at once when no transfer is attached). */
int CURL_HTTP_WaitForTransfer(void);

#endif
