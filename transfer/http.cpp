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
#include "catalogue/sigtext.h"
#include "catalogue/catalogue.h"
#include "catalogue/md5.h"
#include "platform/platform.h"
#include "transfer/progress.h"
#include "transfer/verify.h"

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
    /* Tries of a file transfer that fails by a network fault, and the first pause (it
     * doubles after each try). */
    FILE_ATTEMPTS = 3,
    RETRY_PAUSE_MS = 1000,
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
void CURL_HTTP_SetTransportSecurity(void *handle)
{
    CURL *easy = (CURL *)handle;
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
}

/* Creates the transfer's easy handle and makes it the current one. */
static CURL *NewEasyHandle(void)
{
    CURL *easy = curl_easy_init();
    upd_transfer.easy = easy;
    if (easy == NULL) return NULL;
    CURL_HTTP_SetTransportSecurity(easy);
    failureReason[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, failureReason);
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

/* The side file of a resumable download: "TARGET.qvpart.meta" into path (capacity bytes). */
static void MetaPath(char *path, int capacity)
{
    UPD_FormatString(path, capacity, "%s.meta", upd_transfer.tempPath);
}

/* Removes the partial download and its side file. */
static void DropPartial(void)
{
    char meta[UPD_PATH_CAPACITY + 8];
    MetaPath(meta, sizeof meta);
    UPD_DeleteFile(meta);
    if (upd_transfer.outputFile != NULL) {
        fclose(upd_transfer.outputFile);
        upd_transfer.outputFile = NULL;
    }
    UPD_DeleteFile(upd_transfer.tempPath);
    upd_transfer.tempPath[0] = '\0';
    upd_transfer.partial = 0;
}

/* Writes what the next run needs to trust the partial: the address, the version the
 * server named (ETag or Last-Modified) and the digest the file must end with. Without a
 * version the side file goes, and the next run starts the file over. */
static void WriteMeta(void)
{
    char meta[UPD_PATH_CAPACITY + 8];
    MetaPath(meta, sizeof meta);
    if (upd_transfer.validator[0] == '\0') {
        UPD_DeleteFile(meta);
        return;
    }
    FILE *file = fopen(meta, "wb");
    if (file == NULL) return;
    fprintf(file, "%s\n%s\n%s\n", upd_transfer.currentAddress, upd_transfer.validator,
            upd_transfer.resumeKey);
    fclose(file);
}

/* Sets the transfer's resume key from its proof: a package's digest as it stands, an
 * installer's signature text as its MD5 (a new signature means a new file). */
static void SetResumeKey(void)
{
    const DownloadProof &proof = upd_transfer.proof;
    upd_transfer.resumeKey[0] = '\0';
    if (proof.digestText != NULL) {
        UPD_FormatString(upd_transfer.resumeKey, sizeof upd_transfer.resumeKey, "%.32s",
                         proof.digestText);
    } else if (proof.installerSignature != NULL) {
        MD5Context context;
        unsigned char digest[UPD_DIGEST_SIZE];
        MD5Init(&context);
        MD5Update(&context, proof.installerSignature, strlen(proof.installerSignature));
        MD5Final(digest, &context);
        UPD_DigestToText(digest, upd_transfer.resumeKey);
    }
}

/* Opens "TARGET.qvpart" (or "PATH.qvpart" of the proof's partialBeside) for a download that
 * can prove itself. When its side file names this address and this resume key, the kept
 * bytes are hashed again and the transfer asks only for the rest; a partial kept for anything
 * else is dropped first. 0 when no partial can be had (another run holds it): the transfer
 * then uses a temporary file of its own. */
static int OpenPartialFile(void)
{
    const char *beside = upd_transfer.proof.partialBeside != NULL
                             ? upd_transfer.proof.partialBeside
                             : upd_transfer.outputPath;
    UPD_FormatString(upd_transfer.tempPath, sizeof upd_transfer.tempPath, "%s.qvpart", beside);
    FILE *file = UPD_OpenPartial(upd_transfer.tempPath, beside);
    if (file == NULL) {
        upd_transfer.tempPath[0] = '\0';
        return 0;
    }
    upd_transfer.outputFile = file;
    upd_transfer.partial = 1;
    setvbuf(file, fileBuffer, _IOFBF, sizeof fileBuffer);

    char meta[UPD_PATH_CAPACITY + 8], address[UPD_ADDRESS_CAPACITY] = "",
        validator[sizeof upd_transfer.validator] = "", digest[64] = "";
    MetaPath(meta, sizeof meta);
    FILE *side = fopen(meta, "rb");
    if (side != NULL) {
        if (fgets(address, sizeof address, side) == NULL ||
            fgets(validator, sizeof validator, side) == NULL ||
            fgets(digest, sizeof digest, side) == NULL)
            address[0] = '\0';
        fclose(side);
    }
    address[strcspn(address, "\n")] = '\0';
    validator[strcspn(validator, "\n")] = '\0';
    digest[strcspn(digest, "\n")] = '\0';
    fseek(file, 0, SEEK_END);
    long long kept = (long long)ftell(file);
    int same = kept > 0 && validator[0] != '\0' &&
               strcmp(address, upd_transfer.currentAddress) == 0 &&
               strcmp(digest, upd_transfer.resumeKey) == 0;
    if (!same) {
        UPD_DeleteFile(meta);
        if (!UPD_TruncateFile(file, 0)) upd_transfer.writeFailed = 1;
        return 1;
    }
    /* The kept bytes go through the digest again, then the file continues at its end. */
    if (upd_transfer.digesting) {
        rewind(file);
        char piece[65536];
        size_t got;
        while ((got = fread(piece, 1, sizeof piece, file)) > 0) UPD_StreamDigestFeed(piece, got);
        if (ferror(file)) upd_transfer.writeFailed = 1;
    }
    fseek(file, 0, SEEK_END);
    UPD_FormatString(upd_transfer.validator, sizeof upd_transfer.validator, "%s", validator);
    upd_transfer.keptBytes = kept;
    upd_transfer.rangeFrom = kept;
    upd_transfer.resumed = 1;
    UPD_Print("Resuming %s from %.2fMB...\n", upd_transfer.shownName,
              (double)kept / 1048576.0);
    CURL_HTTP_ResetProgressAt(kept);
    return 1;
}

/* Opens a new temporary file beside the target for the whole file. 1 on success. */
static int OpenTemporaryFile(void)
{
    upd_transfer.outputFile = UPD_CreateTempBeside(
        upd_transfer.outputPath, upd_transfer.tempPath, sizeof upd_transfer.tempPath);
    if (upd_transfer.outputFile == NULL) return 0;
    setvbuf(upd_transfer.outputFile, fileBuffer, _IOFBF, sizeof fileBuffer);
    return 1;
}

static void DiscardTemporaryFile(void);
static void AttachFileAttempt(void);

/* Takes the current attempt's handle off the library; the transfer's state stays. */
static void DetachEasyHandle(void)
{
    if (upd_transfer.easy != NULL) {
        curl_multi_remove_handle(Multi(), Easy());
        curl_easy_cleanup(Easy());
    }
    upd_transfer.easy = NULL;
    curl_slist_free_all((curl_slist *)upd_transfer.requestHeaders);
    upd_transfer.requestHeaders = NULL;
}

/* Drops what the temporary file kept and begins the file again from its first byte. The file
 * is then a whole download of this run, no longer one resumed from an earlier run. */
static void StartOver(void)
{
    int digesting = upd_transfer.digesting;
    upd_transfer.resumed = 0;
    if (upd_transfer.partial && upd_transfer.outputFile != NULL) {
        /* The partial stays this transfer's file, emptied. */
        if (digesting) UPD_StreamDigestFinish(NULL);
        if (!UPD_TruncateFile(upd_transfer.outputFile, 0)) upd_transfer.writeFailed = 1;
        upd_transfer.keptBytes = 0;
        upd_transfer.rangeFrom = 0;
        CURL_HTTP_ResetProgressAt(0);
        if (digesting) UPD_StreamDigestStart();
        return;
    }
    DiscardTemporaryFile();
    upd_transfer.keptBytes = 0;
    upd_transfer.rangeFrom = 0;
    CURL_HTTP_ResetProgressAt(0);
    if (!OpenTemporaryFile()) upd_transfer.writeFailed = 1;
    upd_transfer.digesting = digesting;
    if (digesting) UPD_StreamDigestStart();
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
        upd_transfer.rangeFirst = -1;
        long status = 0;
        sscanf(line, "HTTP/%*s %ld", &status);
        upd_transfer.answerStatus = status;
        upd_transfer.answerValidator[0] = '\0';
    } else if (HeaderIs(line, length, "ETag:") || HeaderIs(line, length, "Last-Modified:")) {
        /* What a later range request names in If-Range; an ETag wins over a date. */
        int isTag = HeaderIs(line, length, "ETag:");
        if (isTag || upd_transfer.answerValidator[0] == '\0') {
            const char *value = strchr(line, ':') + 1;
            while (*value == ' ' || *value == '\t') value++;
            int end = (int)strcspn(value, "\r\n");
            UPD_FormatString(upd_transfer.answerValidator, sizeof upd_transfer.answerValidator,
                             "%.*s", end, value);
        }
    } else if (length <= 2) {
        /* The end of the headers. A whole answer names the file's version; to a range
         * request it means the file changed or the server ignores ranges, and what was
         * kept is of no use. */
        if (upd_transfer.answerStatus == 200) {
            UPD_FormatString(upd_transfer.validator, sizeof upd_transfer.validator, "%s",
                             upd_transfer.answerValidator);
            if (upd_transfer.rangeFrom > 0) StartOver();
        }
        if (upd_transfer.partial && IsGoodStatus(upd_transfer.answerStatus)) WriteMeta();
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
        if (fields >= 1) upd_transfer.rangeFirst = first;
        long long from = upd_transfer.rangeFrom;
        if (fields == 3 && first == from && last + 1 == total)
            upd_transfer.rangeState = RANGE_WHOLE;
        else if (fields == 2 && first == from && used > 0) upd_transfer.rangeState = RANGE_OPEN;
        else upd_transfer.rangeState = RANGE_PARTIAL;
    }
    return length;
}

/* The library's write function of file transfers: into the temporary file. */
static size_t CURL_HTTP_WriteToFile(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    if (upd_transfer.outputFile == NULL) return 0; /* lost when starting over */
    /* An error page is no part of the file: the status fails the transfer. */
    if (!IsGoodStatus(upd_transfer.answerStatus)) return length;
    /* A range that does not continue the file (another start, a piece of the middle) would
     * corrupt what was kept: the transfer stops, and the kept bytes stay as they were. */
    if (upd_transfer.rangeState == RANGE_PARTIAL) return 0;
    long long limit = upd_transfer.proof.patchLimit;
    if (limit > 0 && upd_transfer.keptBytes + (long long)length > limit) {
        upd_transfer.overLimit = 1;
        return 0;
    }
    size_t written = fwrite(data, 1, length, upd_transfer.outputFile);
    if (written != length) upd_transfer.writeFailed = 1;
    upd_transfer.keptBytes += (long long)written;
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
    upd_transfer.writeFailed = 0;
    upd_transfer.overLimit = 0;
    upd_transfer.archiveFile[0] = '\0';
    /* An installer is never unpacked, whatever ".zip" its name or its folder's path holds. */
    int installer = upd_transfer.proof.installerSignature != NULL ||
                    UPD_NamesExecutable(upd_transfer.shownName);
    upd_transfer.kind =
        strstr(target, ".zip") != NULL && !installer ? TRANSFER_ARCHIVE : TRANSFER_FILE;
    /* A package is hashed as it arrives; an archive's digest is its unpacked package's. */
    upd_transfer.digesting =
        upd_transfer.proof.digestText != NULL && upd_transfer.kind == TRANSFER_FILE;
    if (upd_transfer.digesting) UPD_StreamDigestStart();
    upd_transfer.attempt = 1;
    upd_transfer.startedOver = 0;
    upd_transfer.keptBytes = 0;
    upd_transfer.rangeFrom = 0;
    upd_transfer.resumed = 0;
    upd_transfer.partial = 0;
    upd_transfer.validator[0] = '\0';
    UPD_FormatString(upd_transfer.currentAddress, sizeof upd_transfer.currentAddress, "%s",
                     address);
    SetResumeKey();
    /* A file that can prove itself (a digest, a signature) goes to TARGET.qvpart, which
     * survives the run when the transfer does not finish; anything else to a temporary file
     * of this run. */
    int opened = upd_transfer.outputFile != NULL;
    if (!opened && upd_transfer.resumeKey[0] != '\0') opened = OpenPartialFile();
    if (!opened && !OpenTemporaryFile()) {
        if (upd_transfer.digesting) UPD_StreamDigestFinish(NULL);
        upd_transfer.digesting = 0;
        UPD_Print("Error: %s: Failed to open %s\n", "CURL_HTTP_StartDownload",
                  upd_transfer.shownName);
        UPD_ExitWithKeypress();
    }
    SetAddress(address);
    AttachFileAttempt();
}

/* Attaches one attempt of the current file transfer: the whole file, or with rangeFrom set,
 * the rest of it, on condition that it is still the file the first answer named. */
static void AttachFileAttempt(void)
{
    upd_transfer.bodyFramed = 0;
    upd_transfer.rangeState = RANGE_WHOLE;
    upd_transfer.rangeFirst = -1;
    upd_transfer.answerStatus = 0;
    CURL *easy = NewEasyHandle();
    if (easy == NULL) {
        AbandonStart(CURLM_OUT_OF_MEMORY);
        return;
    }
    if (upd_transfer.rangeFrom > 0) {
        char range[32], condition[sizeof upd_transfer.validator + 16];
        UPD_FormatString(range, sizeof range, "%lld-", upd_transfer.rangeFrom);
        UPD_FormatString(condition, sizeof condition, "If-Range: %s", upd_transfer.validator);
        curl_slist *headers = curl_slist_append(NULL, condition);
        upd_transfer.requestHeaders = headers;
        curl_easy_setopt(easy, CURLOPT_RANGE, range);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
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

/* 1 when a file transfer that ended with result and status failed by the network (a cut
 * body, a reset, a stall, a failed connect or receive) and may be tried again. The server's
 * own word (any other status) and a file that fails its proof are final. */
static int IsNetworkFault(CURLcode result, long status)
{
    if (status != 0 && !IsGoodStatus(status)) return 0;
    switch (result) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
        return 1;
    default:
        return 0;
    }
}

/* Starts the next attempt of the current file transfer after a pause (1 s, then 2 s), asking
 * only for the rest when the first answer named its version; else from the first byte. */
static void RetryFileTransfer(void)
{
    upd_transfer.attempt++;
    if (upd_transfer.outputFile != NULL && fflush(upd_transfer.outputFile) != 0)
        upd_transfer.writeFailed = 1;
    if (upd_transfer.validator[0] == '\0' || upd_transfer.writeFailed) StartOver();
    UPD_Print("Retrying %s from %.2fMB (attempt %d of %d)...\n", upd_transfer.shownName,
              (double)upd_transfer.keptBytes / 1048576.0, upd_transfer.attempt, FILE_ATTEMPTS);
    UPD_Sleep(RETRY_PAUSE_MS << (upd_transfer.attempt - 2));
    DetachEasyHandle();
    upd_transfer.rangeFrom = upd_transfer.keptBytes;
    CURL_HTTP_ResetProgressAt(upd_transfer.keptBytes);
    AttachFileAttempt();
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
    /* A partial without a version named, or empty, is nothing a later run could use. */
    if (upd_transfer.partial &&
        (upd_transfer.validator[0] == '\0' || upd_transfer.keptBytes == 0))
        DropPartial();
    if (upd_transfer.partial) {
        /* Kept for the next run, with its side file; closing it releases the lock. */
        if (upd_transfer.outputFile != NULL) fclose(upd_transfer.outputFile);
        upd_transfer.outputFile = NULL;
        upd_transfer.tempPath[0] = '\0';
        upd_transfer.partial = 0;
        return;
    }
    if (upd_transfer.outputFile != NULL) {
        fclose(upd_transfer.outputFile);
        upd_transfer.outputFile = NULL;
    }
    if (upd_transfer.tempPath[0] != '\0') UPD_DeleteFile(upd_transfer.tempPath);
    upd_transfer.tempPath[0] = '\0';
}

/* Keeps a finished archive for the completion step under a name of this run's own (its
 * temporary file's, or a new one for a partial, which another run could otherwise take up
 * again), so that two runs fetching the same archive never unpack or remove each other's.
 * The archive is removed once unpacked, so it needs no sync. 1 on success. */
static int KeepArchive(FILE *file)
{
    char meta[UPD_PATH_CAPACITY + 8];
    MetaPath(meta, sizeof meta);
    int kept = fclose(file) == 0;
    if (kept && upd_transfer.partial) {
        FILE *own = UPD_CreateTempBeside(upd_transfer.outputPath, upd_transfer.archiveFile,
                                         sizeof upd_transfer.archiveFile);
        if (own != NULL) {
            fclose(own);
            kept = UPD_ReplaceFile(upd_transfer.tempPath, upd_transfer.archiveFile);
            if (!kept) UPD_DeleteFile(upd_transfer.archiveFile);
        } else {
            /* No room for even an empty file: the archive takes its own name, as the one
             * thing left to do that needs none. */
            upd_transfer.archiveFile[0] = '\0';
            kept = UPD_ReplaceFile(upd_transfer.tempPath, upd_transfer.outputPath);
        }
    } else {
        UPD_FormatString(upd_transfer.archiveFile, sizeof upd_transfer.archiveFile, "%s",
                         upd_transfer.tempPath);
    }
    if (upd_transfer.partial) UPD_DeleteFile(meta);
    if (!kept) {
        UPD_DeleteFile(upd_transfer.tempPath);
        upd_transfer.archiveFile[0] = '\0';
    }
    upd_transfer.tempPath[0] = '\0';
    upd_transfer.partial = 0;
    return kept;
}

/* Copies the file at source into a new file at target. 1 on success. */
static int CopyToFile(const char *source, const char *target)
{
    FILE *from = fopen(source, "rb");
    if (from == NULL) return 0;
    FILE *to = fopen(target, "wb");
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

/* Closes the complete temporary file, makes its data reach the disk, and only then moves it
 * over the target, so that a power cut leaves the old file or the whole new one. A partial
 * kept away from its target (an installer's, in the game folder) is copied to the target,
 * which may lie on another disk, and then removed. 1 on success. */
static int InstallTemporaryFile(void)
{
    FILE *file = upd_transfer.outputFile;
    upd_transfer.outputFile = NULL;
    if (upd_transfer.kind == TRANSFER_ARCHIVE) return KeepArchive(file);
    int elsewhere = upd_transfer.partial && upd_transfer.proof.partialBeside != NULL;
    /* A full disk may only show when the buffer is flushed. */
    int closed = elsewhere ? fclose(file) == 0 : UPD_CloseSynced(file);
    char meta[UPD_PATH_CAPACITY + 8];
    MetaPath(meta, sizeof meta);
    int installed =
        closed && (elsewhere ? CopyToFile(upd_transfer.tempPath, upd_transfer.outputPath)
                             : UPD_ReplaceFile(upd_transfer.tempPath, upd_transfer.outputPath));
    if (elsewhere || !installed) UPD_DeleteFile(upd_transfer.tempPath);
    if (upd_transfer.partial) UPD_DeleteFile(meta);
    upd_transfer.tempPath[0] = '\0';
    upd_transfer.partial = 0;
    return installed;
}

/* 1 when the package's received bytes hash to the digest its signature text names. */
static int DigestMatches(void)
{
    upd_transfer.digesting = 0;
    return UPD_StreamDigestMatches(upd_transfer.proof.digestText);
}

static const char kMismatch[] = "the download does not match its signature";

/* 1 when the installer in the temporary file carries a valid publisher signature. Only a
 * resumed installer is checked here, so that bytes an earlier run kept that do not make the
 * file are fetched again; the completion step checks every installer again before it runs. */
static int InstallerSignatureHolds(void)
{
    /* Read through the transfer's own handle: the partial is open to this run alone. */
    FILE *file = upd_transfer.outputFile;
    if (fflush(file) != 0 || fseek(file, 0, SEEK_SET) != 0) return 0;
    char reason[UPD_REASON_CAPACITY];
    int valid = UPD_VerifySignature(file, upd_transfer.proof.installerSignature,
                                    UPD_PUBLISHER_KEY, reason, sizeof reason);
    fseek(file, 0, SEEK_END);
    return valid;
}

/* Why a finished file transfer does not count, or NULL when it does. A file with a proof of
 * its own (a package's digest, an archive's unpacked digest, an installer's signature) may
 * arrive without a length or as "bytes 0-N/" of an unknown total: its proof decides. Any
 * other file needs a length and the whole range, since nothing else would show a cut. */
static const char *JudgeFile(CURLcode result)
{
    int proven = upd_transfer.proof.digestText != NULL ||
                 upd_transfer.proof.installerSignature != NULL;
    if (upd_transfer.overLimit) return "the patch is larger than announced";
    if (upd_transfer.rangeState == RANGE_PARTIAL) return "the server sent only part of the file";
    if (result == CURLE_OK && upd_transfer.writeFailed) result = CURLE_WRITE_ERROR;
    if (result != CURLE_OK) return curl_easy_strerror(result);
    if (!upd_transfer.bodyFramed && !proven)
        return "the server gave no length, the file may be cut short";
    if (upd_transfer.rangeState == RANGE_OPEN && !proven)
        return "the server sent only part of the file";
    if (upd_transfer.digesting && !DigestMatches()) {
        /* Bytes that do not make the file are of no use to a later run either. */
        if (upd_transfer.partial) DropPartial();
        return kMismatch;
    }
    if (upd_transfer.resumed && upd_transfer.proof.installerSignature != NULL &&
        !InstallerSignatureHolds()) {
        DropPartial();
        return kMismatch;
    }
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

    if (isFile && status == 416 && upd_transfer.rangeFrom > 0 && !upd_transfer.startedOver) {
        /* The server has no such range (the file shrank): start over, once. */
        UPD_DebugPrint("[I] The range was refused; %s starts over\n", upd_transfer.shownName);
        upd_transfer.startedOver = 1;
        StartOver();
        DetachEasyHandle();
        AttachFileAttempt();
        return upd_transfer.easy != NULL ? TRANSFER_RUNNING : TRANSFER_FAILED;
    }
    /* A patch is fetched once: when it fails, the whole file is the way on. */
    if (isFile && upd_transfer.attempt < FILE_ATTEMPTS && upd_transfer.proof.patchLimit == 0 &&
        IsNetworkFault(result, status)) {
        if (CURL_HTTP_ProgressPercent() != 0) UPD_Print("\n");
        if (status == 0) UPD_Print("Error: HTTP Download Failed: %ld.\n", status);
        else UPD_Print("Error: HTTP Download Failed: %s.\n", curl_easy_strerror(result));
        RetryFileTransfer();
        return upd_transfer.easy != NULL ? TRANSFER_RUNNING : TRANSFER_FAILED;
    }
    if (!IsGoodStatus(status)) {
        /* Over https the library says why a fetch had no answer: handshake, certificate. */
        if (status == 0 && failureReason[0] != '\0' && strcmp(UPD_UPDATE_SCHEME, "https") == 0)
            UPD_DebugPrint("[I] HTTPS: %s\n", failureReason);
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
        int resumed = upd_transfer.resumed;
        const char *failure = JudgeFile(result);
        if (failure == kMismatch && resumed) {
            /* What an earlier run kept did not make the file: fetch it once more, whole. */
            if (CURL_HTTP_ProgressPercent() != 0) UPD_Print("\n");
            UPD_Print("Error: HTTP Download Failed: %s.\n", failure);
            upd_transfer.resumed = 0;
            if (!OpenPartialFile() && !OpenTemporaryFile()) upd_transfer.writeFailed = 1;
            upd_transfer.digesting = upd_transfer.proof.digestText != NULL &&
                                     upd_transfer.kind == TRANSFER_FILE;
            if (upd_transfer.digesting) UPD_StreamDigestStart();
            upd_transfer.rangeFrom = 0;
            upd_transfer.keptBytes = 0;
            CURL_HTTP_ResetProgressAt(0);
            DetachEasyHandle();
            AttachFileAttempt();
            return upd_transfer.easy != NULL ? TRANSFER_RUNNING : TRANSFER_FAILED;
        }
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

/* Ends the run on an interrupt during a file transfer: the transfer stops, a partial keeps
 * what it fetched for the next run, a temporary file goes, and nothing is replaced. */
[[noreturn]] static void CancelTransfer(void)
{
    DetachEasyHandle();
    if (upd_transfer.partial && upd_transfer.outputFile != NULL &&
        fflush(upd_transfer.outputFile) != 0)
        DropPartial();
    DiscardTemporaryFile();
    UPD_Print("\nCancelled: nothing was replaced; the download resumes on the next run.\n");
    UPD_DeferInterrupts(0);
    UPD_Shutdown();
    exit(130);
}

int CURL_HTTP_WaitForTransfer(void)
{
    if (upd_transfer.easy == NULL) return TRANSFER_FAILED;
    /* A file transfer ends itself on an interrupt, so that what it fetched is kept. */
    int deferring = upd_transfer.kind == TRANSFER_FILE || upd_transfer.kind == TRANSFER_ARCHIVE;
    if (deferring) UPD_DeferInterrupts(1);
    int result;
    do {
        result = CURL_HTTP_Poll();
        if (deferring && result == TRANSFER_RUNNING && !upd_transfer.cleaningUp &&
            UPD_Interrupted())
            CancelTransfer();
        UPD_Sleep(1);
    } while (result == TRANSFER_RUNNING);
    if (deferring) {
        UPD_DeferInterrupts(0);
        if (UPD_Interrupted()) {
            UPD_Shutdown();
            exit(130);
        }
    }
    return result;
}

/* Detaches and frees the current transfer and returns the slot to idle. */
static void CURL_HTTP_FinishTransfer(void)
{
    DetachEasyHandle();
    upd_transfer.kind = TRANSFER_NONE;
    upd_transfer.sinkBuffer = NULL;
    upd_transfer.sinkCapacity = 0;
    upd_transfer.sinkLength = 0;
    upd_transfer.quiet = 0;
    upd_transfer.textTooLong = 0;
    upd_transfer.proof = DownloadProof();
    upd_transfer.cleaningUp = 0;
}
