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
    /* A fetched text arriving in a piece this large is not a text we asked for. */
    MEMORY_PIECE_LIMIT = 1024,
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

/* The library's reason for the current transfer's failure ("" = none given). */
static char failureReason[CURL_ERROR_SIZE];

/* Transport security of every transfer: over https the peer's certificate and host name are
 * always verified, with TLS 1.2 or later. Built-in authorities are trusted alone: no bundle
 * file or folder of the system is consulted then. Schannel (Windows) checks revocation where
 * the authority publishes it, so that a private authority without a revocation list works. */
static void SetTransportSecurity(CURL *easy)
{
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_REVOKE_BEST_EFFORT);
    if (UPD_CA_PEM_SIZE > 0) {
        struct curl_blob authorities;
        authorities.data = (void *)UPD_CA_PEM;
        authorities.len = UPD_CA_PEM_SIZE;
        authorities.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &authorities);
        curl_easy_setopt(easy, CURLOPT_CAINFO, (char *)NULL);
        curl_easy_setopt(easy, CURLOPT_CAPATH, (char *)NULL);
    }
    failureReason[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, failureReason);
}

/* Creates the transfer's easy handle and makes it the current one. */
static CURL *NewEasyHandle(void)
{
    CURL *easy = curl_easy_init();
    upd_transfer.easy = easy;
    SetTransportSecurity(easy);
    return easy;
}

/* Limits every transfer shares, so that a silent server can never freeze an unattended run:
 * a connection must open within 30 s, and a transfer fails after QV_STALL_SECONDS without
 * a byte. */
static void SetLimits(CURL *easy)
{
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, (long)CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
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
 * simply runs until the connection closes ends the same way when the network drops it. */
static size_t ReadHeader(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    char line[256];
    int kept = (int)(length < sizeof line ? length : sizeof line - 1);
    UPD_FormatString(line, sizeof line, "%.*s", kept, data);
    if (HeaderIs(line, length, "HTTP/")) {
        upd_transfer.bodyFramed = 0; /* a new answer begins */
        upd_transfer.rangePartial = 0;
    } else if (HeaderIs(line, length, "Content-Length:")) {
        upd_transfer.bodyFramed = 1;
    } else if (HeaderIs(line, length, "Transfer-Encoding:")) {
        for (char *c = line; *c != '\0'; c++) *c = (char)tolower((unsigned char)*c);
        if (strstr(line, "chunked") != NULL) upd_transfer.bodyFramed = 1;
    } else if (HeaderIs(line, length, "Content-Range:")) {
        long long first = -1, last = -1, total = -2;
        int fields = sscanf(line + strlen("Content-Range:"), " bytes %lld-%lld/%lld", &first,
                            &last, &total);
        upd_transfer.rangePartial = !(fields == 3 && first == 0 && last + 1 == total);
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
    return written;
}

/* The library's write function of memory transfers: the first piece into the sink. */
static size_t CURL_HTTP_WriteToBuffer(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    /* An error page is no text of ours whatever its size: drop it, the status fails it. */
    if (!IsGoodStatus(ResponseCode())) return 0;
    if (length >= MEMORY_PIECE_LIMIT) {
        UPD_Print("Error: temporary file greater than buffer!  Please report this as a bug: "
                  "%s!\n",
                  upd_transfer.currentAddress);
        UPD_ExitWithKeypress();
    }
    size_t keep = (size_t)(upd_transfer.sinkCapacity - 1);
    memcpy(upd_transfer.sinkBuffer, data, length < keep ? length : keep);
    /* Taking nothing ends the transfer after its first piece: these texts are small. */
    return 0;
}

void CURL_HTTP_StartDownload(const char *address, const char *target,
                             const char *installerSignature)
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

    UPD_FormatString(upd_transfer.outputPath, sizeof upd_transfer.outputPath, "%s", target);
    if (upd_transfer.outputFile == NULL) {
        upd_transfer.outputFile = UPD_CreateTempBeside(
            upd_transfer.outputPath, upd_transfer.tempPath, sizeof upd_transfer.tempPath);
        if (upd_transfer.outputFile == NULL) {
            UPD_Print("Error: %s: Failed to open %s\n", "CURL_HTTP_StartDownload",
                      upd_transfer.outputPath);
            UPD_ExitWithKeypress();
        }
        setvbuf(upd_transfer.outputFile, fileBuffer, _IOFBF, sizeof fileBuffer);
    }
    upd_transfer.writeFailed = 0;
    upd_transfer.bodyFramed = 0;
    upd_transfer.rangePartial = 0;
    upd_transfer.installerSignature = installerSignature;
    upd_transfer.kind = strstr(target, ".zip") != NULL ? TRANSFER_ARCHIVE : TRANSFER_FILE;
    SetAddress(address);

    CURL *easy = NewEasyHandle();
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CURL_HTTP_WriteToFile);
    curl_easy_setopt(easy, CURLOPT_URL, upd_transfer.currentAddress);
    curl_easy_setopt(easy, CURLOPT_PROGRESSFUNCTION, CURL_HTTP_ProgressCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, (long)RECEIVE_BUFFER_SIZE);
    SetLimits(easy);
    curl_multi_add_handle(Multi(), easy);
}

void CURL_HTTP_StartMD5Checksum_Download(const char *address, char *buffer, int capacity)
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
    upd_transfer.kind = TRANSFER_MEMORY;
    upd_transfer.sinkBuffer = buffer;
    upd_transfer.sinkCapacity = capacity;
    SetAddress(address);

    CURL *easy = NewEasyHandle();
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CURL_HTTP_WriteToBuffer);
    curl_easy_setopt(easy, CURLOPT_URL, upd_transfer.currentAddress);
    SetLimits(easy);
    curl_multi_add_handle(Multi(), easy);
}

/* Closes the temporary file and removes it; the target keeps its old contents. */
static void DiscardTemporaryFile(void)
{
    if (upd_transfer.outputFile != NULL) {
        fclose(upd_transfer.outputFile);
        upd_transfer.outputFile = NULL;
    }
    if (upd_transfer.tempPath[0] != '\0') UPD_DeleteFile(upd_transfer.tempPath);
    upd_transfer.tempPath[0] = '\0';
}

/* Closes the complete temporary file and moves it over the target. 1 on success. */
static int InstallTemporaryFile(void)
{
    FILE *file = upd_transfer.outputFile;
    upd_transfer.outputFile = NULL;
    int closed = fclose(file) == 0; /* a full disk may only show when the buffer is flushed */
    if (!closed || !UPD_ReplaceFile(upd_transfer.tempPath, upd_transfer.outputPath)) {
        UPD_DeleteFile(upd_transfer.tempPath);
        upd_transfer.tempPath[0] = '\0';
        return 0;
    }
    upd_transfer.tempPath[0] = '\0';
    return 1;
}

static void CURL_HTTP_FinishTransfer(void);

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
        /* Over https the library says why a fetch had no answer: handshake, certificate. */
        if (status == 0 && failureReason[0] != '\0' && strcmp(UPD_UPDATE_SCHEME, "https") == 0)
            UPD_DebugPrint("[I] HTTPS: %s\n", failureReason);
        FailTransfer();
        UPD_Print("Error: HTTP Download Failed: %ld.\n", status);
        CURL_HTTP_FinishTransfer();
        return TRANSFER_FAILED;
    }
    /* A file counts only when the library finished it cleanly and every byte reached the
     * disk; memory transfers end themselves on purpose and are judged by status alone. */
    if (isFile) {
        const char *failure = NULL;
        if (result == CURLE_OK && upd_transfer.writeFailed) result = CURLE_WRITE_ERROR;
        if (result != CURLE_OK) failure = curl_easy_strerror(result);
        else if (!upd_transfer.bodyFramed) failure = "the server gave no length, the file may be cut short";
        else if (upd_transfer.rangePartial) failure = "the server sent only part of the file";
        else if (!InstallTemporaryFile()) failure = curl_easy_strerror(CURLE_WRITE_ERROR);
        if (failure != NULL) {
            FailTransfer();
            UPD_Print("Error: HTTP Download Failed: %s.\n", failure);
            CURL_HTTP_FinishTransfer();
            return TRANSFER_FAILED;
        }
    }
    if (CURL_HTTP_ProgressPercent() != 0) CURL_HTTP_PrintFinalProgress();
    if (isFile) {
        UPD_Print("[I] HTTP Download of %s completed\n", upd_transfer.outputPath);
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
    curl_multi_perform(Multi(), &running);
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
    upd_transfer.installerSignature = NULL;
    upd_transfer.cleaningUp = 0;
}
