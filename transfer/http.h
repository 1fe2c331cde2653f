/* http.h: the updater's single HTTP transfer slot over the libcurl multi interface: one
 * transfer at a time, into a file (through a temporary file) or a caller's buffer. */
#ifndef QV_HTTP_H
#define QV_HTTP_H

#include <stdio.h>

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
    UPD_PATH_CAPACITY = 260,
    UPD_ADDRESS_CAPACITY = 4000
};

/* The one transfer slot. Written by the start operations and the poll; the completion
 * actions read kind and outputPath and keep the installer fields. */
struct TransferState {
    int initialised;          /* 1 after CURL_HTTP_Init ran */
    int globalInitResult;     /* the library's global start-up result; 0 = started */
    void *multi;              /* CURLM *, created when globalInitResult is 0 */
    void *easy;               /* CURL * of the transfer in progress, NULL = none */
    TransferKind kind;        /* what the current transfer writes to */
    FILE *outputFile;         /* temporary file of a file transfer, NULL = none */
    int writeFailed;          /* 1 when a write to outputFile was short */
    char outputPath[UPD_PATH_CAPACITY];  /* target of the current or last file transfer */
    char tempPath[UPD_PATH_CAPACITY];    /* its temporary file; "" = none */
    char currentAddress[UPD_ADDRESS_CAPACITY]; /* address of the current transfer */
    char *sinkBuffer;         /* memory transfer target, NULL = none */
    int sinkCapacity;         /* its size in bytes */
    int installerStarted;     /* 1 after an installer ran; clean-up polls follow */
    int deleteAttempts;       /* failed deletions of that installer so far */
};

extern TransferState upd_transfer;

/* Seconds without a received byte after which a transfer fails (a build setting). */
extern const long UPD_STALL_SECONDS;

/* Starts the library (without its own socket start-up) and the multi handle. */
void CURL_HTTP_Init(void);

/* Releases what CURL_HTTP_Init started; does nothing when it did not succeed or never ran. */
void CURL_HTTP_Shutdown(void);

/* Starts a file transfer of address into target (written through a temporary file beside
 * it), or for target "qv_upd.exe" hands address to the browser and exits with status 0.
 * A blank target or address, or a target that cannot be created, is a fatal stop. */
void CURL_HTTP_StartDownload(const char *address, const char *target);

/* Starts a memory transfer of address into buffer (capacity bytes, zeros beyond what
 * arrives); keeps at most capacity - 1 bytes of the body's first piece. A refusal prints a
 * message and starts nothing, and the wait then returns TRANSFER_FAILED. */
void CURL_HTTP_StartMD5Checksum_Download(const char *address, char *buffer, int capacity);

/* The library's write functions: to the current temporary file, and to the memory sink. */
size_t CURL_HTTP_WriteToFile(char *data, size_t size, size_t count, void *userdata);
size_t CURL_HTTP_WriteToBuffer(char *data, size_t size, size_t count, void *userdata);

/* One step of the current transfer: TRANSFER_RUNNING, TRANSFER_DONE or TRANSFER_FAILED. */
int CURL_HTTP_Poll(void);

/* Polls, sleeping 1 ms after each poll, until a result: TRANSFER_DONE or TRANSFER_FAILED
 * (at once when no transfer is attached). */
int CURL_HTTP_WaitForTransfer(void);

/* Detaches and frees the current transfer and clears its fields. */
void CURL_HTTP_FinishTransfer(void);

#endif
