/* http.cpp: one HTTP transfer at a time over the libcurl multi interface. File transfers go
 * to a temporary file beside the target and replace it only when complete and whole. */
#include "transfer/http.h"

#include <assert.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The progress function is the classic one (doubles); its deprecation note is only noise. */
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "base/console.h"
#include "base/settings.h"
#include "catalogue/digest.h"
#include "catalogue/catalogue.h"
#include "platform/platform.h"
#include "transfer/progress.h"

/* The slot moves between four states:
 *
 *   idle          kind TRANSFER_NONE, easy NULL. The state after CURL_HTTP_Init and after
 *                 every CURL_HTTP_FinishTransfer.
 *   memory text   kind TRANSFER_MEMORY: CURL_HTTP_StartMD5Checksum_Download attached an easy
 *                 handle writing into the caller's sinkBuffer. The poll's end of transfer
 *                 returns to idle.
 *   file          kind TRANSFER_FILE or TRANSFER_ARCHIVE: CURL_HTTP_StartDownload opened the
 *                 temporary file tempPath beside outputPath. At the end of the transfer the
 *                 temporary file is renamed over outputPath (good) or removed (failed);
 *                 then the completion step runs and the slot returns to idle, unless the
 *                 step started an installer:
 *   clean-up      cleaningUp 1, still a file kind: every poll runs the completion step's
 *                 clean-up until it reports done; then idle.
 */
TransferState upd_transfer;

enum {
    /* A fetched text this large is not a text we asked for. */
    MEMORY_TEXT_LIMIT = 1024,
    /* A transfer slower than this for QV_STALL_SECONDS has stalled: bytes per second. */
    STALL_RATE = 1024,
    /* Large receive buffer: each poll then reads far more than the default 16 KiB, which
     * the 1 ms pause between polls would otherwise starve. */
    RECEIVE_BUFFER_SIZE = 512 * 1024,
    CONNECT_TIMEOUT_SECONDS = 30,
    /* Write buffer of the temporary file. The library hands the body over in pieces of
     * 16 KiB; gathering them into large writes saves most of the system calls. */
    FILE_BUFFER_SIZE = 256 * 1024
};

/* The completion step of the layer above (CURL_HTTP_SetCompletion); NULL = none. */
static int (*completeDownload)(void);
static int (*cleanUpInstaller)(void);

/* The temporary file's stream buffer. It must be given explicitly: the C library ignores the
 * size passed to setvbuf with a NULL buffer and would buffer one file-system block (4 KiB). */
static char fileBuffer[FILE_BUFFER_SIZE];

static CURLM *Multi(void) { return (CURLM *)upd_transfer.multi; }
static CURL *Easy(void) { return (CURL *)upd_transfer.easy; }

static int IsGoodStatus(long status) { return status == 200 || status == 206; }

static long ResponseCode(void)
{
    long status = 0;
    curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void CURL_HTTP_Init(void)
{
    upd_transfer.globalInitResult = (int)curl_global_init(CURL_GLOBAL_NOTHING);
    upd_transfer.initialised = 1;
    if (upd_transfer.globalInitResult == 0) upd_transfer.multi = curl_multi_init();
    UPD_AtShutdown(CURL_HTTP_Shutdown);
}

void CURL_HTTP_Shutdown(void)
{
    if (!upd_transfer.initialised || upd_transfer.globalInitResult != 0) return;
    curl_multi_cleanup(Multi());
    curl_global_cleanup();
    upd_transfer.initialised = 0;
    upd_transfer.multi = NULL;
}

void CURL_HTTP_SetCompletion(int (*complete)(void), int (*cleanup)(void))
{
    completeDownload = complete;
    cleanUpInstaller = cleanup;
}

/* Creates the transfer's easy handle and makes it the current one. */
static CURL *NewEasyHandle(void)
{
    CURL *easy = curl_easy_init();
    upd_transfer.easy = easy;
    return easy;
}

/* Limits every transfer shares, so that a silent or trickling server can never freeze an
 * unattended run: a connection must open within 30 s, and a transfer fails after
 * QV_STALL_SECONDS at less than 1 KiB/s. */
static void SetLimits(CURL *easy)
{
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, (long)CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, (long)STALL_RATE);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, UPD_STALL_SECONDS);
}

static void SetAddress(const char *address)
{
    UPD_FormatString(upd_transfer.currentAddress, sizeof upd_transfer.currentAddress, "%s",
                     address);
    UPD_DebugPrint("[I] HTTP Download URL: %s\n", upd_transfer.currentAddress);
}

/* Ends the handing-off of the updater's own new version: the browser fetches it. */
[[noreturn]] static void HandToBrowser(const char *address)
{
    UPD_OpenInBrowser(address);
    UPD_Shutdown();
    exit(0);
}

/* 1 when a header line of length bytes (not terminated) begins with name, ignoring case. */
static int HeaderIs(const char *line, size_t length, const char *name)
{
    size_t nameLength = strlen(name);
    return length >= nameLength && strncasecmp(line, name, nameLength) == 0;
}

/* The library's header function for file transfers: notes the body's framing, and whether
 * a 206 covers the whole file (no range is ever asked for, so anything less is a cut). A
 * length or chunked encoding lets the library tell a cut body from a whole one; a body that
 * simply runs until the connection closes ends the same way when the network drops it, so
 * only a file with a proof of its own (a digest, a signature) may come without one. */
static size_t ReadHeader(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    char line[256];
    int kept = (int)(length < sizeof line ? length : sizeof line - 1);
    UPD_FormatString(line, sizeof line, "%.*s", kept, data);
    if (HeaderIs(line, length, "HTTP/")) {
        upd_transfer.bodyFramed = 0; /* a new answer begins */
        upd_transfer.rangeState = RANGE_WHOLE;
    } else if (HeaderIs(line, length, "Content-Length:")) {
        upd_transfer.bodyFramed = 1;
    } else if (HeaderIs(line, length, "Transfer-Encoding:")) {
        for (char *c = line; *c != '\0'; c++) *c = (char)tolower((unsigned char)*c);
        if (strstr(line, "chunked") != NULL) upd_transfer.bodyFramed = 1;
    } else if (HeaderIs(line, length, "Content-Range:")) {
        const char *value = line + strlen("Content-Range:");
        long long first = -1, last = -1, total = -2;
        int fields = sscanf(value, " bytes %lld-%lld/%lld", &first, &last, &total);
        int used = 0;
        sscanf(value, " bytes %*d-%*d/*%n", &used);
        if (fields == 3 && first == 0 && last + 1 == total) upd_transfer.rangeState = RANGE_WHOLE;
        else if (fields == 2 && first == 0 && used > 0) upd_transfer.rangeState = RANGE_OPEN;
        else upd_transfer.rangeState = RANGE_PARTIAL;
    }
    return length;
}

/* The library's write function of file transfers: into the temporary file. */
static size_t CURL_HTTP_WriteToFile(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    size_t written = fwrite(data, 1, length, upd_transfer.outputFile);
    if (written != length) upd_transfer.writeFailed = 1;
    if (upd_transfer.digesting) UPD_StreamDigestFeed(data, written);
    return written;
}

/* The library's write function of memory transfers: every piece of the text into the sink,
 * as much as it holds. A text that reaches the limit ends the transfer, marked, and the run
 * stops once the transfer is off the library's handle (not from inside the library). */
static size_t CURL_HTTP_WriteToBuffer(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    /* An error page is no text of ours whatever its size: drop it, the status fails it. */
    if (!IsGoodStatus(ResponseCode())) return 0;
    if ((size_t)upd_transfer.sinkLength + length >= MEMORY_TEXT_LIMIT) {
        upd_transfer.textTooLong = 1;
        return 0;
    }
    size_t keep = (size_t)(upd_transfer.sinkCapacity - 1);
    size_t have = (size_t)upd_transfer.sinkLength;
    if (have < keep) {
        size_t room = keep - have;
        memcpy(upd_transfer.sinkBuffer + have, data, length < room ? length : room);
    }
    upd_transfer.sinkLength += (int)length;
    return length;
}

/* Reports that the transfer library could not take the transfer on: the start then leaves
 * nothing attached, and the wait returns TRANSFER_FAILED. */
static void RefuseStart(const char *why)
{
    if (!upd_transfer.quiet) UPD_Print("Error: HTTP Download Failed: %s.\n", why);
}

static int FailTransfer(void);
static void CURL_HTTP_FinishTransfer(void);

/* Undoes a start the library refused half way: the temporary file goes, the slot is idle. */
static void AbandonStart(CURLMcode why)
{
    FailTransfer();
    RefuseStart(curl_multi_strerror(why));
    CURL_HTTP_FinishTransfer();
}

void CURL_HTTP_StartDownload(const char *address, const char *target, const DownloadProof *proof)
{
    CURL_HTTP_ResetProgress();
    if (target == NULL || target[0] == '\0') {
        UPD_Print("Error: %s: Filename is blank!\n", "CURL_HTTP_StartDownload");
        UPD_ExitWithKeypress();
    }
    if (address == NULL || address[0] == '\0') {
        UPD_Print("Error: %s: URL is blank!\n", "CURL_HTTP_StartDownload");
        UPD_ExitWithKeypress();
    }
    if (strcmp(target, UPD_SELF_NAME) == 0) HandToBrowser(address);
    upd_transfer.quiet = 0;
    if (Multi() == NULL) {
        RefuseStart(curl_easy_strerror(CURLE_FAILED_INIT));
        return;
    }

    UPD_FormatString(upd_transfer.outputPath, sizeof upd_transfer.outputPath, "%s", target);
    upd_transfer.proof = proof != NULL ? *proof : DownloadProof();
    UPD_FormatString(upd_transfer.shownName, sizeof upd_transfer.shownName, "%s",
                     upd_transfer.proof.shownName != NULL ? upd_transfer.proof.shownName : target);
    if (upd_transfer.outputFile == NULL) {
        upd_transfer.outputFile = UPD_CreateTempBeside(
            upd_transfer.outputPath, upd_transfer.tempPath, sizeof upd_transfer.tempPath);
        if (upd_transfer.outputFile == NULL) {
            UPD_Print("Error: %s: Failed to open %s\n", "CURL_HTTP_StartDownload",
                      upd_transfer.shownName);
            UPD_ExitWithKeypress();
        }
        setvbuf(upd_transfer.outputFile, fileBuffer, _IOFBF, sizeof fileBuffer);
    }
    upd_transfer.writeFailed = 0;
    upd_transfer.bodyFramed = 0;
    upd_transfer.rangeState = RANGE_WHOLE;
    upd_transfer.kind = strstr(target, ".zip") != NULL ? TRANSFER_ARCHIVE : TRANSFER_FILE;
    /* A package is hashed as it arrives; an archive's digest is its unpacked package's. */
    upd_transfer.digesting =
        upd_transfer.proof.digestText != NULL && upd_transfer.kind == TRANSFER_FILE;
    if (upd_transfer.digesting) UPD_StreamDigestStart();
    SetAddress(address);

    CURL *easy = NewEasyHandle();
    if (easy == NULL) {
        AbandonStart(CURLM_OUT_OF_MEMORY);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CURL_HTTP_WriteToFile);
    curl_easy_setopt(easy, CURLOPT_URL, upd_transfer.currentAddress);
    curl_easy_setopt(easy, CURLOPT_PROGRESSFUNCTION, CURL_HTTP_ProgressCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, (long)RECEIVE_BUFFER_SIZE);
    SetLimits(easy);
    CURLMcode added = curl_multi_add_handle(Multi(), easy);
    if (added != CURLM_OK) AbandonStart(added);
}

void CURL_HTTP_StartMD5Checksum_Download(const char *address, char *buffer, int capacity)
{
    CURL_HTTP_StartTextFetch(address, buffer, capacity, 0);
}

void CURL_HTTP_StartTextFetch(const char *address, char *buffer, int capacity, int quiet)
{
    CURL_HTTP_ResetProgress();
    if (buffer == NULL) {
        UPD_Print("Error: %s: stream is NULL!\n", "CURL_HTTP_StartMD5Checksum_Download");
        return;
    }
    if (address == NULL || address[0] == '\0') {
        UPD_Print("Error: %s: URL is NULL!\n", "CURL_HTTP_StartMD5Checksum_Download");
        return;
    }
    assert(capacity >= 1);
    upd_transfer.quiet = quiet;
    if (Multi() == NULL) {
        RefuseStart(curl_easy_strerror(CURLE_FAILED_INIT));
        return;
    }
    upd_transfer.kind = TRANSFER_MEMORY;
    upd_transfer.sinkBuffer = buffer;
    upd_transfer.sinkCapacity = capacity;
    upd_transfer.sinkLength = 0;
    SetAddress(address);

    CURL *easy = NewEasyHandle();
    if (easy == NULL) {
        AbandonStart(CURLM_OUT_OF_MEMORY);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CURL_HTTP_WriteToBuffer);
    curl_easy_setopt(easy, CURLOPT_URL, upd_transfer.currentAddress);
    SetLimits(easy);
    CURLMcode added = curl_multi_add_handle(Multi(), easy);
    if (added != CURLM_OK) AbandonStart(added);
}

/* Closes the temporary file and removes it; the target keeps its old contents. */
static void DiscardTemporaryFile(void)
{
    if (upd_transfer.digesting) UPD_StreamDigestFinish(NULL);
    upd_transfer.digesting = 0;
    if (upd_transfer.outputFile != NULL) {
        fclose(upd_transfer.outputFile);
        upd_transfer.outputFile = NULL;
    }
    if (upd_transfer.tempPath[0] != '\0') UPD_DeleteFile(upd_transfer.tempPath);
    upd_transfer.tempPath[0] = '\0';
}

/* Closes the complete temporary file, makes its data reach the disk, and only then moves it
 * over the target, so that a power cut leaves the old file or the whole new one. 1 on
 * success. */
static int InstallTemporaryFile(void)
{
    FILE *file = upd_transfer.outputFile;
    upd_transfer.outputFile = NULL;
    /* A full disk may only show when the buffer is flushed. */
    int closed = UPD_CloseSynced(file);
    if (!closed || !UPD_ReplaceFile(upd_transfer.tempPath, upd_transfer.outputPath)) {
        UPD_DeleteFile(upd_transfer.tempPath);
        upd_transfer.tempPath[0] = '\0';
        return 0;
    }
    upd_transfer.tempPath[0] = '\0';
    return 1;
}

/* 1 when the package's received bytes hash to the digest its signature text names. */
static int DigestMatches(void)
{
    unsigned char received[UPD_DIGEST_SIZE], expected[UPD_DIGEST_SIZE];
    UPD_StreamDigestFinish(received);
    upd_transfer.digesting = 0;
    return UPD_ParseDigestText(upd_transfer.proof.digestText, expected) &&
           memcmp(received, expected, sizeof expected) == 0;
}

/* Why a finished file transfer does not count, or NULL when it does. A file with a proof of
 * its own (a package's digest, an archive's unpacked digest, an installer's signature) may
 * arrive without a length or as "bytes 0-N/" of an unknown total: its proof decides. Any other file needs both
 * a length and the whole range, since nothing else would show that it was cut. */
static const char *JudgeFile(CURLcode result)
{
    int proven = upd_transfer.proof.digestText != NULL ||
                 upd_transfer.proof.installerSignature != NULL;
    if (result == CURLE_OK && upd_transfer.writeFailed) result = CURLE_WRITE_ERROR;
    if (result != CURLE_OK) return curl_easy_strerror(result);
    if (!upd_transfer.bodyFramed && !proven)
        return "the server gave no length, the file may be cut short";
    if (upd_transfer.rangeState == RANGE_PARTIAL ||
        (upd_transfer.rangeState == RANGE_OPEN && !proven))
        return "the server sent only part of the file";
    if (upd_transfer.digesting && !DigestMatches())
        return "the download does not match its signature";
    if (!InstallTemporaryFile()) return curl_easy_strerror(CURLE_WRITE_ERROR);
    return NULL;
}

static int FailTransfer(void)
{
    if (CURL_HTTP_ProgressPercent() != 0) UPD_Print("\n");
    DiscardTemporaryFile();
    return TRANSFER_FAILED;
}

/* Judges a transfer the library reported as done; returns the poll's result. */
static int EndTransfer(CURLcode result)
{
    long status = ResponseCode();
    UPD_DebugPrint("HTTP URL response code: %li\n", status);
    int isFile = upd_transfer.kind == TRANSFER_FILE || upd_transfer.kind == TRANSFER_ARCHIVE;

    if (!IsGoodStatus(status)) {
        FailTransfer();
        if (!upd_transfer.quiet) UPD_Print("Error: HTTP Download Failed: %ld.\n", status);
        CURL_HTTP_FinishTransfer();
        return TRANSFER_FAILED;
    }
    if (upd_transfer.textTooLong) {
        /* Off the library's handle first: the stop releases the library. */
        char address[UPD_ADDRESS_CAPACITY];
        UPD_FormatString(address, sizeof address, "%s", upd_transfer.currentAddress);
        CURL_HTTP_FinishTransfer();
        UPD_Print("Error: temporary file greater than buffer!  Please report this as a bug: "
                  "%s!\n",
                  address);
        UPD_ExitWithKeypress();
    }
    /* A file counts only when the library finished it cleanly, every byte reached the disk
     * and its proof holds; a text only when it arrived whole. */
    if (!isFile && result != CURLE_OK) {
        if (!upd_transfer.quiet)
            UPD_Print("Error: HTTP Download Failed: %s.\n", curl_easy_strerror(result));
        CURL_HTTP_FinishTransfer();
        return TRANSFER_FAILED;
    }
    if (isFile) {
        const char *failure = JudgeFile(result);
        if (failure != NULL) {
            FailTransfer();
            UPD_Print("Error: HTTP Download Failed: %s.\n", failure);
            CURL_HTTP_FinishTransfer();
            return TRANSFER_FAILED;
        }
    }
    if (CURL_HTTP_ProgressPercent() != 0) CURL_HTTP_PrintFinalProgress();
    if (isFile) {
        UPD_Print("[I] HTTP Download of %s completed\n", upd_transfer.shownName);
        if (completeDownload != NULL && completeDownload()) {
            upd_transfer.cleaningUp = 1;
            return TRANSFER_RUNNING;
        }
    }
    CURL_HTTP_FinishTransfer();
    return TRANSFER_DONE;
}

int CURL_HTTP_Poll(void)
{
    int running = 0;
    CURLMcode performed = curl_multi_perform(Multi(), &running);
    if (performed != CURLM_OK && upd_transfer.easy != NULL) {
        FailTransfer();
        if (!upd_transfer.quiet)
            UPD_Print("Error: HTTP Download Failed: %s.\n", curl_multi_strerror(performed));
        CURL_HTTP_FinishTransfer();
        return TRANSFER_FAILED;
    }
    int queued = 0;
    CURLMsg *message = curl_multi_info_read(Multi(), &queued);
    if (message != NULL) {
        if (message->msg != CURLMSG_DONE) return TRANSFER_DONE;
        return EndTransfer(message->data.result);
    }
    if (!upd_transfer.cleaningUp) return TRANSFER_RUNNING;
    if (cleanUpInstaller != NULL && !cleanUpInstaller()) return TRANSFER_RUNNING;
    CURL_HTTP_FinishTransfer();
    return TRANSFER_DONE;
}

int CURL_HTTP_WaitForTransfer(void)
{
    if (upd_transfer.easy == NULL) return TRANSFER_FAILED;
    int result;
    do {
        result = CURL_HTTP_Poll();
        UPD_Sleep(1);
    } while (result == TRANSFER_RUNNING);
    return result;
}

/* Detaches and frees the current transfer and returns the slot to idle. */
static void CURL_HTTP_FinishTransfer(void)
{
    if (upd_transfer.easy != NULL) {
        curl_multi_remove_handle(Multi(), Easy());
        curl_easy_cleanup(Easy());
    }
    upd_transfer.easy = NULL;
    upd_transfer.kind = TRANSFER_NONE;
    upd_transfer.sinkBuffer = NULL;
    upd_transfer.sinkCapacity = 0;
    upd_transfer.sinkLength = 0;
    upd_transfer.quiet = 0;
    upd_transfer.textTooLong = 0;
    upd_transfer.proof = DownloadProof();
    upd_transfer.cleaningUp = 0;
}
