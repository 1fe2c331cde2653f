/* http.cpp: one HTTP transfer at a time over the libcurl multi interface. File transfers go
 * to a file of their own beside the target and replace it only when complete and proven. */
#include "transfer/http.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

/* The progress function is the classic one (doubles); its deprecation note is only noise. */
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include "archive/zipfile.h"
#include "base/console.h"
#include "base/outcome.h"
#include "catalogue/catalogue.h"
#include "catalogue/manifest.h"
#include "catalogue/digest.h"
#include "catalogue/sigtext.h"
#include "catalogue/md5.h"
#include "platform/platform.h"
#include "transfer/hosts.h"
#include "transfer/partial.h"
#include "transfer/progress.h"
#include "transfer/proxy.h"
#include "transfer/verify.h"

/* The slot's phases, and every change between them. Each change goes through SetPhase, which
 * (in a debug build) checks that the change is on this map and that what the new phase
 * promises holds (AssertPhase).
 *
 *   IDLE        no transfer: no request attached, no file open, no text sink.
 *   TEXT        a memory transfer: one request writing into the caller's buffer.
 *   FILE        a file download: its file open, one request at a time attached.
 *   COMPLETING  the download is whole, proven and in place; the completion step runs.
 *   CLEANUP     the completion step started an installer; each poll runs its clean-up.
 *   WAITING     a fetch between two rounds over the hosts: no request attached; a file
 *               download keeps its file open, a text fetch its sink; polls wait for the time.
 *
 *   IDLE -> TEXT         CURL_HTTP_StartTextFetch, CURL_HTTP_StartBoundedTextFetch
 *   IDLE -> FILE         CURL_HTTP_StartDownload, once its file is open
 *   TEXT -> TEXT         MoveOn: the next host of the round, at once (a new request)
 *   FILE -> FILE         Restart: a whole answer to a range (the same request goes on), a
 *                        refused or misfitting range, the next host of the round, kept bytes
 *                        that did not make the file, a capped range that arrived whole (a new
 *                        request each)
 *   TEXT, FILE -> WAITING  MoveOn at the end of a round that another round follows
 *   WAITING -> TEXT, FILE  a poll once the pause is over: the next round's first request
 *   FILE -> COMPLETING   EndFileTransfer, the file judged and installed
 *   COMPLETING -> CLEANUP  EndFileTransfer, when the completion step started an installer
 *   TEXT, FILE, COMPLETING, CLEANUP, WAITING -> IDLE  FinishTransfer: the end of every transfer,
 *                        good or failed (FILE: after its file was kept or removed)
 *   IDLE -> IDLE         FinishTransfer of a start the library refused
 *
 * The state is split by how long it lives: the library's (Init to Shutdown), one transfer's
 * (a start to FinishTransfer) and one request's (AttachRequest to DetachRequest), each reset
 * by one assignment. The header function only records what an answer says; AdmitAnswer
 * decides what it means, once, at the answer's first byte of body or at its end. */

enum {
    /* A fetched text this large is not a text we asked for. */
    MEMORY_TEXT_LIMIT = 1024,
    /* A transfer slower than this for QV_STALL_SECONDS has stalled: bytes per second. */
    STALL_RATE = 1024,
    /* Rounds over the hosts a fetch may take (a busy round is not counted). */
    FILE_ATTEMPTS = CURL_HTTP_FETCH_ROUNDS,
    /* Capped ranges one download may take: a server that cuts a file finer than this is
     * refused rather than asked without end. */
    PIECE_LIMIT = 65536,
    /* The most a run waits, in all, for busy servers (503 or 429 with a Retry-After): on a
     * terminal, and unattended (-auto, -silent). */
    BUSY_WAIT_LIMIT_MS = 60 * 1000,
    BUSY_WAIT_LIMIT_UNATTENDED_MS = 10 * 60 * 1000,
    /* Large receive buffer: each poll then reads far more than the default 16 KiB. */
    RECEIVE_BUFFER_SIZE = 512 * 1024,
    /* The longest the transfer loop sleeps before it looks at an interrupt again: ms. */
    IDLE_MAX_MS = 50,
    SMALLEST_RECEIVE_BUFFER = 1024, /* the library takes no smaller one */
    CONNECT_TIMEOUT_SECONDS = 30,
    RESUME_KEY_CAPACITY = 65, /* 32 (MD5) or 64 (SHA-256) hex digits */
    SYSTEM_REASON_CAPACITY = 256 /* a system error's text */
};

enum SlotPhase {
    PHASE_IDLE,
    PHASE_TEXT,
    PHASE_FILE,
    PHASE_COMPLETING,
    PHASE_CLEANUP,
    PHASE_WAITING
};

/* How an answer's Content-Range stands to the bytes asked for. */
enum RangeFit {
    RANGE_WHOLE = 0,  /* no Content-Range, or one from the byte asked for to the file's end */
    RANGE_OPEN = 1,   /* from the byte asked for, of a total the server does not know */
    RANGE_PIECE = 2,  /* from the byte asked for, ending before the file's end (servers and
                         caches that cap ranges): the next range follows */
    RANGE_MISFIT = 3  /* anything else: another start, another total, or unreadable */
};

/* Why a file download begins again (Restart). */
enum RestartWhy {
    RESTART_WHOLE_ANSWER,  /* a 200 answered a range request: its body, in the same answer,
                              is the whole file */
    RESTART_RANGE_REFUSED, /* a 416, or a range that does not continue the file: the file
                              is asked for again from its first byte, once */
    RESTART_NEXT_HOST,     /* the next host of the round (after a pause when a round ends):
                              the rest when the bytes kept can be continued (the file's
                              version is known, or the release manifest proves the file),
                              else the whole file */
    RESTART_KEPT_BYTES_BAD, /* what an earlier run kept did not make the file: all again */
    RESTART_NEXT_PIECE     /* a capped range arrived whole: the rest is asked for at once */
};

/* The library's part: from CURL_HTTP_Init to CURL_HTTP_Shutdown. */
static struct {
    int initialised;      /* 1 after CURL_HTTP_Init ran */
    int globalInitResult; /* the library's global start-up result; 0 = started */
    CURLM *multi;         /* created when globalInitResult is 0; NULL = none */
    /* The completion step of the layer above (CURL_HTTP_SetCompletion); NULL = none. */
    int (*complete)(const FinishedDownload *done);
    int (*cleanup)(const FinishedDownload *done);
} library;

/* One transfer: from a start operation to FinishTransfer. */
struct Transfer {
    SlotPhase phase = PHASE_IDLE;
    char address[UPD_ADDRESS_CAPACITY] = ""; /* of the transfer */
    int quiet = 0;                /* 1: a failed memory transfer prints nothing */
    /* TEXT */
    char *sink = nullptr;         /* the caller's buffer; NULL = none */
    int sinkCapacity = 0;         /* its size in bytes */
    int sinkLength = 0;           /* bytes of the text received so far, also those not kept */
    int textTooLong = 0;          /* 1 when the text reached its limit */
    int textLimit = 0;            /* bytes a text must stay below: MEMORY_TEXT_LIMIT, or a
                                     bounded fetch's capacity */
    int bounded = 0;              /* 1: a text at its limit fails the fetch (quietly), not
                                     the run */
    /* FILE, COMPLETING, CLEANUP */
    DownloadRequest request = DownloadRequest(); /* as asked for; its texts are the caller's */
    char target[UPD_PATH_CAPACITY] = "";    /* where the file goes */
    char shownName[UPD_PATH_CAPACITY] = ""; /* the name messages give it */
    char resumeKey[RESUME_KEY_CAPACITY] = ""; /* what a partial must end as: the package's
                                                 digest, or the MD5 of an installer's signature
                                                 text; "" = the download cannot resume */
    DownloadFile file = DownloadFile();     /* the file it writes into; stream NULL = none */
    char archiveFile[UPD_PATH_CAPACITY] = ""; /* a finished archive under a name of this run's
                                                 own; "" = it lies at target */
    char validator[UPD_VALIDATOR_CAPACITY] = ""; /* the file's version as the server named it
                                                    in its last whole answer (ETag, else
                                                    Last-Modified); "" = none */
    int digesting = 0;            /* 1 while the bytes received are hashed (a package) */
    int attempt = 1;              /* the fetch's round over the hosts: 1 to FILE_ATTEMPTS */
    /* Hosts: a file download or a bounded text fetch whose address lies on the run's hosts
     * goes through them in rounds (hosts.h). */
    char name[UPD_ADDRESS_CAPACITY] = ""; /* its name under the hosts' folder */
    int host = -1;                /* the host asked now; -1 = the address alone, once */
    int firstHost = 0;            /* the host each round starts at */
    int roundWorthRetry = 0;      /* 1 once this round met a failure worth another round (no
                                     connection, a cut, a stall, a 5xx, a 429) */
    int roundBusy = 1;            /* 1 while every host of this round answered busy */
    long roundRetryAfter = -1;    /* the shortest Retry-After of this round, s; -1 = none */
    int waitUntilMs = 0;          /* WAITING: when the next round begins (UPD_Milliseconds) */
    int dropKept = 0;             /* 1 when the next host must begin the file again (what
                                     was kept did not make it) */
    int rangeRefused = 0;         /* 1 once a 416 made the file begin again */
    int resumed = 0;              /* 1 while the file holds bytes an earlier run kept */
    long long keptBytes = 0;      /* bytes of the file in its file */
    long long rangeFrom = 0;      /* the first byte the current request asked for; 0 = all */
    long long total = -1;         /* the file's size as the server stated it (a whole answer's
                                     length, a range's total); -1 = not stated */
    int pieces = 0;               /* capped ranges taken so far */
    int writeFailed = 0;          /* 1 when a write to the file failed */
    int diskFull = 0;             /* 1 when a write failed because the disk is full */
    long long roomNeeded = 0;     /* bytes the file needed and the disk did not have; 0 =
                                     none found short */
    long long roomFree = 0;       /* the disk's free bytes then */
    int overLimit = 0;            /* 1 when the file brought more bytes than its limit */
};
static Transfer transfer;

/* What the header function records of the answer being received. */
struct AnswerHead {
    long status = 0;            /* from its status line; 0 = none yet */
    int framed = 0;             /* 1 when a Content-Length or chunked encoding marks the end
                                   of its body, so that a cut body shows as one */
    long long length = -1;      /* its Content-Length in bytes; -1 = none */
    int rangeFields = 0;        /* numbers read from "Content-Range: bytes F-L/T", 1 to 3;
                                   0 = no such header, -1 = one that could not be read */
    int rangeTotalUnknown = 0;  /* 1 when its total is "*" */
    long long rangeFirst = -1, rangeLast = -1, rangeTotal = -1; /* -1 = not given */
    char validator[UPD_VALIDATOR_CAPACITY] = ""; /* its ETag, else Last-Modified; "" = none */
    long retryAfter = -1;       /* seconds its Retry-After asks to wait; -1 = none */
    int admitted = 0;           /* 1 once AdmitAnswer judged it */
    RangeFit fit = RANGE_WHOLE; /* AdmitAnswer's verdict on its Content-Range */
};

/* One request: from AttachRequest to DetachRequest. */
struct Request {
    CURL *easy = nullptr;           /* attached to library.multi; NULL = none */
    curl_slist *headers = nullptr;  /* its If-Range; NULL = none */
    AnswerHead head = AnswerHead(); /* of the answer being received */
    int startedMs = 0;              /* ms (UPD_Milliseconds) when it was created */
    long long received = 0;         /* bytes its answer's body brought to the file so far */
    int paused = 0;                 /* 1 while paused for being ahead of the cap */
};
static Request request;

/* The library's reason for the current request's failure ("" = none given). */
static char failureReason[CURL_ERROR_SIZE];

static void StartText(const char *address, char *buffer, int capacity, int quiet, int bounded);
static void CheckRoom(void);

static const char kMismatch[] = "the download does not match its signature";

static int IsGoodStatus(long status) { return status == 200 || status == 206; }

/* Checks what the current phase promises; compiled out of release builds. */
static void AssertPhase(void)
{
    const Transfer &t = transfer;
    switch (t.phase) {
    case PHASE_IDLE:
        assert(request.easy == NULL && t.file.stream == NULL && t.sink == NULL);
        break;
    case PHASE_TEXT:
        assert(request.easy != NULL && t.sink != NULL && t.file.stream == NULL);
        break;
    case PHASE_FILE:
        assert(t.file.stream != NULL && t.sink == NULL);
        assert(t.rangeFrom >= 0 && t.rangeFrom <= t.keptBytes);
        /* Kept bytes of an earlier run are continued, never asked for again. */
        assert(!t.resumed || t.rangeFrom > 0);
        assert(t.attempt >= 1 && t.attempt <= FILE_ATTEMPTS);
        break;
    case PHASE_COMPLETING:
    case PHASE_CLEANUP:
        assert(request.easy == NULL && t.file.stream == NULL && t.sink == NULL);
        break;
    case PHASE_WAITING:
        /* Between rounds: nothing asked, and the fetch's file or sink kept for the next. */
        assert(request.easy == NULL && (t.file.stream != NULL) != (t.sink != NULL));
        assert(t.attempt >= 1 && t.attempt <= FILE_ATTEMPTS);
        break;
    }
}

/* The one way the slot changes phase. */
static void SetPhase(SlotPhase next)
{
#ifndef NDEBUG
    static const unsigned char allowed[6][6] = {
        /* to:      IDLE TEXT FILE COMPLETING CLEANUP WAITING */
        /* IDLE */ {1, 1, 1, 0, 0, 0},
        /* TEXT */ {1, 1, 0, 0, 0, 1},
        /* FILE */ {1, 0, 1, 1, 0, 1},
        /* COMPLETING */ {1, 0, 0, 0, 1, 0},
        /* CLEANUP */ {1, 0, 0, 0, 0, 0},
        /* WAITING */ {1, 1, 1, 0, 0, 0},
    };
    assert(allowed[transfer.phase][next]);
#endif
    transfer.phase = next;
    AssertPhase();
}

/* The status of the request's answer; when a proxy refused to open the tunnel of an https
 * request (CONNECT), so that no answer came, the proxy's status. */
static long ResponseCode(void)
{
    long status = 0, tunnel = 0;
    curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 && curl_easy_getinfo(request.easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) ==
                           CURLE_OK && tunnel >= 300)
        status = tunnel;
    return status;
}

void CURL_HTTP_Init(void)
{
    library.globalInitResult = (int)curl_global_init(CURL_GLOBAL_NOTHING);
    library.initialised = 1;
    if (library.globalInitResult == 0) library.multi = curl_multi_init();
    UPD_AtShutdown(CURL_HTTP_Shutdown);
}

void CURL_HTTP_Shutdown(void)
{
    if (!library.initialised || library.globalInitResult != 0) return;
    curl_multi_cleanup(library.multi);
    curl_global_cleanup();
    library.initialised = 0;
    library.multi = NULL;
}

void CURL_HTTP_ForgetLibrary(void) { library.multi = NULL; }

void CURL_HTTP_SetCompletion(int (*complete)(const FinishedDownload *done),
                             int (*cleanup)(const FinishedDownload *done))
{
    library.complete = complete;
    library.cleanup = cleanup;
}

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

/* ms until the cap ("-limit") allows what the current request has brought, for the time
 * since it was created; 0 or less when it does, or when there is no cap. */
static long long CapWaitMs(void)
{
    if (upd_options.limit <= 0) return 0;
    long long limit = upd_options.limit;
    long long dueMs = (request.received * 1000 + limit - 1) / limit; /* rounded up */
    return request.startedMs + dueMs - UPD_Milliseconds();
}

/* 1 while the current request has brought more than the cap allows. The library's own cap
 * is not enough: it waits only between its reads, and one read of it drains all that the
 * system has taken in, again and again while the sender keeps up, so that a fast sender's
 * file arrived in one burst. */
static int AheadOfCap(void) { return CapWaitMs() > 0; }

/* Creates the request's easy handle with what every request shares: transport security, a
 * place for the library's reason, and limits so that a silent or trickling server can never
 * freeze an unattended run (a connection must open within 30 s, and a transfer fails after
 * QV_STALL_SECONDS at less than 1 KiB/s). NULL when the library has no handle to give. */
static CURL *NewRequest(void)
{
    request = Request();
    request.startedMs = UPD_Milliseconds();
    CURL *easy = curl_easy_init();
    request.easy = easy;
    if (easy == NULL) return NULL;
    CURL_HTTP_SetTransportSecurity(easy);
    failureReason[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, failureReason);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, transfer.address);
    CURL_HTTP_UseProxy(easy, transfer.address);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, (long)CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, (long)STALL_RATE);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, UPD_STALL_SECONDS);
    if (upd_options.limit > 0) {
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)upd_options.limit);
    }
    return easy;
}

/* Takes the current request off the library and frees it; the transfer's state stays. */
static void DetachRequest(void)
{
    if (request.easy != NULL) {
        curl_multi_remove_handle(library.multi, request.easy);
        curl_easy_cleanup(request.easy);
    }
    curl_slist_free_all(request.headers);
    request = Request();
}

/* Sets the address of the transfer's next request (it may be transfer.address itself). */
static void SetAddress(const char *address)
{
    if (address != transfer.address)
        UPD_FormatString(transfer.address, sizeof transfer.address, "%s", address);
    UPD_DebugPrint("[I] HTTP Download URL: %s\n", transfer.address);
}

/* Ends the handing-off of the updater's own new version: the browser fetches it, and the
 * player saves it over this one. A browser that cannot be started is said, with the address
 * to copy, and ends the run with status 3: the new updater did not reach the player. */
[[noreturn]] static void HandToBrowser(const char *address)
{
    if (UPD_OnTerminal())
        UPD_Print("A new version of the updater is needed. Your browser opens %s:\n"
                  "save the file over %s and run it again.\n",
                  address, UPD_SELF_NAME);
    if (UPD_OpenInBrowser(address) != 0) {
        char reason[SYSTEM_REASON_CAPACITY];
        UPD_SystemErrorText(reason, sizeof reason);
        UPD_Print("Error: could not open a browser for %s: %s\n", address, reason);
        UPD_NoteCause(CAUSE_BROWSER, 0, 0, address);
        UPD_NoteFailure();
        UPD_EndRun(3);
    }
    UPD_NoteResult(RESULT_HANDED_OFF);
    UPD_EndRun(0);
}

/* 1 when a header line of length bytes (not terminated) begins with name, ignoring case. */
static int HeaderIs(const char *line, size_t length, const char *name)
{
    size_t nameLength = strlen(name);
    return length >= nameLength && strncasecmp(line, name, nameLength) == 0;
}

/* 1 when the request's bytes are hashed as they arrive: any file with a digest of its own
 * (an archive's unpacked digest is checked as it is unpacked). */
static int Digests(const DownloadRequest &asked)
{
    return asked.digest != NULL;
}

/* 1 when the file has a proof of its own (a digest, a signature), which may then decide
 * where a length or a whole range would otherwise be needed. */
static int Proven(const DownloadRequest &asked)
{
    return asked.digest != NULL || asked.unpackedDigest != NULL ||
           asked.installerSignature != NULL;
}

/* 1 when the release manifest names the file (its SHA-256 is what it must hash to): a host
 * that lacks it (404, 410: a mirror still uploading) or sends other bytes is passed over. */
static int NamedByManifest(const DownloadRequest &asked)
{
    return asked.digest != NULL && asked.digest->algorithm == DIGEST_SHA256;
}

/* 1 when the release manifest proves the file whole (its size and SHA-256): kept bytes are
 * then continued with a plain range from any host, with no If-Range, since the final hash
 * decides whether they made the file. */
static int ContinuesPlainly(const DownloadRequest &asked)
{
    return NamedByManifest(asked) && asked.sizeLimit > 0 && asked.kind != DOWNLOAD_PATCH;
}

/* 1 when the bytes kept in the download's file can be continued by a later request. */
static int KeptBytesContinue(void)
{
    return transfer.validator[0] != '\0' || ContinuesPlainly(transfer.request);
}

/* The version a partial's side file names for a file the release manifest proves: its bytes
 * are of that file whichever host sent them, and the manifest's SHA-256 decides at the end. */
static const char kProvenVersion[] = "manifest";

/* What a partial's side file names, so that the next run trusts what it keeps: for a file the
 * manifest proves, its name on the hosts (any host may continue it) and kProvenVersion; else
 * the address and the version the server named. */
static const char *PartialAddress(void)
{
    return ContinuesPlainly(transfer.request) && transfer.host >= 0 ? transfer.name
                                                                    : transfer.address;
}
static const char *PartialVersion(void)
{
    return ContinuesPlainly(transfer.request) ? kProvenVersion : transfer.validator;
}

/* The transfer's resume key from its request: a package's digest as it stands, an
 * installer's signature text as its MD5 (a new signature means a new file). */
static void SetResumeKey(void)
{
    const DownloadRequest &asked = transfer.request;
    transfer.resumeKey[0] = '\0';
    const ExpectedDigest *digest = asked.digest != NULL ? asked.digest : asked.unpackedDigest;
    if (digest != NULL) {
        int length = digest->algorithm == DIGEST_MD5 ? (int)UPD_DIGEST_SIZE : (int)UPD_SHA256_SIZE;
        for (int i = 0; i < length; i++)
            UPD_FormatString(transfer.resumeKey + 2 * i, 3, "%02x", digest->bytes[i]);
    } else if (asked.installerSignature != NULL) {
        MD5Context context;
        unsigned char digest[UPD_DIGEST_SIZE];
        MD5Init(&context);
        MD5Update(&context, asked.installerSignature, strlen(asked.installerSignature));
        MD5Final(digest, &context);
        UPD_DigestToText(digest, transfer.resumeKey);
    }
}

/* The library's header function of file requests: records what the answer says, and
 * decides nothing (AdmitAnswer does). */
static size_t ReadHeader(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    AnswerHead &head = request.head;
    char line[256];
    int kept = (int)(length < sizeof line ? length : sizeof line - 1);
    UPD_FormatString(line, sizeof line, "%.*s", kept, data);
    if (HeaderIs(line, length, "HTTP/")) {
        head = AnswerHead(); /* a new answer begins (after a 100 Continue, say) */
        sscanf(line, "HTTP/%*s %ld", &head.status);
    } else if (HeaderIs(line, length, "ETag:") || HeaderIs(line, length, "Last-Modified:")) {
        /* What a later range request names in If-Range; an ETag wins over a date. */
        int isTag = HeaderIs(line, length, "ETag:");
        if (isTag || head.validator[0] == '\0') {
            const char *value = strchr(line, ':') + 1;
            while (*value == ' ' || *value == '\t') value++;
            int end = (int)strcspn(value, "\r\n");
            UPD_FormatString(head.validator, sizeof head.validator, "%.*s", end, value);
        }
    } else if (HeaderIs(line, length, "Retry-After:")) {
        head.retryAfter = CURL_HTTP_ParseRetryAfter(line + strlen("Retry-After:"),
                                                    (long long)time(NULL));
    } else if (HeaderIs(line, length, "Content-Length:")) {
        head.framed = 1;
        if (sscanf(line + strlen("Content-Length:"), " %lld", &head.length) != 1)
            head.length = -1;
    } else if (HeaderIs(line, length, "Transfer-Encoding:")) {
        for (char *c = line; *c != '\0'; c++) *c = (char)tolower((unsigned char)*c);
        if (strstr(line, "chunked") != NULL) head.framed = 1;
    } else if (HeaderIs(line, length, "Content-Range:")) {
        const char *value = line + strlen("Content-Range:");
        int fields = sscanf(value, " bytes %lld-%lld/%lld", &head.rangeFirst, &head.rangeLast,
                            &head.rangeTotal);
        head.rangeFields = fields > 0 ? fields : -1;
        int used = 0;
        sscanf(value, " bytes %*d-%*d/*%n", &used);
        head.rangeTotalUnknown = used > 0;
    }
    return length;
}

/* How the answer's Content-Range stands to the bytes asked for (from rangeFrom), and to
 * the file's size as the server stated it before. */
static RangeFit FitOfRange(const AnswerHead &head)
{
    long long from = transfer.rangeFrom;
    if (head.rangeFields == 0) return RANGE_WHOLE;
    if (head.rangeFields == 3 && head.rangeFirst == from && head.rangeLast >= from &&
        (transfer.total < 0 || head.rangeTotal == transfer.total)) {
        if (head.rangeLast + 1 == head.rangeTotal) return RANGE_WHOLE;
        if (head.rangeLast + 1 < head.rangeTotal) return RANGE_PIECE;
    }
    if (head.rangeFields == 2 && head.rangeFirst == from && head.rangeTotalUnknown)
        return RANGE_OPEN;
    return RANGE_MISFIT;
}

static void Restart(RestartWhy why);

/* Decides, once per answer, what its head means for the file: how its range fits; that a
 * whole answer names the file's version, and to a range request means the file changed or
 * the server ignores ranges, so what was kept is of no use; and what a partial's side file
 * must say for the next run to trust it. Runs at the answer's first byte of body or at its
 * end, whichever comes first. */
static void AdmitAnswer(void)
{
    AnswerHead &head = request.head;
    if (head.admitted) return;
    head.admitted = 1;
    if (!IsGoodStatus(head.status)) return; /* an error page: the status fails the file */
    head.fit = FitOfRange(head);
    if (head.status == 200) {
        UPD_FormatString(transfer.validator, sizeof transfer.validator, "%s", head.validator);
        if (transfer.rangeFrom > 0) Restart(RESTART_WHOLE_ANSWER);
        transfer.total = head.length;
    } else if (head.fit == RANGE_WHOLE || head.fit == RANGE_PIECE) {
        if (head.rangeFields == 3) transfer.total = head.rangeTotal;
    }
    CheckRoom();
    CURL_HTTP_DescribePartial(&transfer.file, PartialAddress(), PartialVersion(),
                              transfer.resumeKey);
}

/* Bytes free on the disk that holds the download's file; -1 when it cannot be told. */
static long long FreeSpaceForFile(void)
{
    const DownloadRequest &asked = transfer.request;
    const char *place = asked.partialBeside != NULL ? asked.partialBeside : transfer.target;
    char folder[UPD_PATH_CAPACITY];
    const char *slash = strrchr(place, '/');
    if (slash == NULL) UPD_FormatString(folder, sizeof folder, ".");
    else UPD_FormatString(folder, sizeof folder, "%.*s", (int)(slash - place), place);
    return UPD_FreeDiskSpace(folder);
}

/* Finds, before the answer's first byte is written, whether the disk that holds the file
 * has room for the rest of it (and for an archive, its package too), when its size is known:
 * from the answer, or else from the size the release manifest lists. Short of room, nothing
 * is written and the transfer stops (roomNeeded set). */
static void CheckRoom(void)
{
    const DownloadRequest &asked = transfer.request;
    long long size = transfer.total;
    if (size < 0 && asked.kind != DOWNLOAD_PATCH && asked.sizeLimit > 0) size = asked.sizeLimit;
    if (size < 0) return;
    long long needed = size - transfer.keptBytes;
    if (asked.kind == DOWNLOAD_ARCHIVE) needed += asked.unpackedSize;
    if (needed <= 0) return;
    long long available = FreeSpaceForFile();
    if (available < 0 || available >= needed) return;
    transfer.roomNeeded = needed;
    transfer.roomFree = available;
}

/* The library's write function of file requests: into the download's file. */
static size_t CURL_HTTP_WriteToFile(char *data, size_t size, size_t count, void *userdata)
{
    (void)userdata;
    size_t length = size * count;
    AdmitAnswer();
    /* An error page is no part of the file: the status fails the transfer. */
    if (!IsGoodStatus(request.head.status)) return length;
    /* Ahead of the cap: the library keeps these bytes until the transfer is resumed. */
    if (AheadOfCap()) {
        request.paused = 1;
        return CURL_WRITEFUNC_PAUSE;
    }
    /* A range that does not continue the file (another start, a piece of the middle) would
     * corrupt what was kept: the transfer stops, and the kept bytes stay as they were. */
    if (request.head.fit == RANGE_MISFIT) return 0;
    /* Short of room on the disk: not one byte is written. */
    if (transfer.roomNeeded > 0) return 0;
    /* A capped range brings no more than it names. */
    if (request.head.fit == RANGE_PIECE &&
        transfer.keptBytes + (long long)length > request.head.rangeLast + 1)
        return 0;
    long long limit = transfer.request.sizeLimit;
    if (limit > 0 && transfer.keptBytes + (long long)length > limit) {
        transfer.overLimit = 1;
        return 0;
    }
    size_t written = CURL_HTTP_WriteDownloadFile(&transfer.file, data, length);
    if (written != length) {
        transfer.writeFailed = 1;
        /* The system's word, or else the disk itself: a C run-time's failed flush of its
         * buffer (under Wine) may leave no reason behind. */
        transfer.diskFull = UPD_WriteFoundDiskFull();
        if (!transfer.diskFull) {
            long long available = FreeSpaceForFile();
            transfer.diskFull = available >= 0 && available < (long long)(length - written);
        }
    }
    transfer.keptBytes += (long long)written;
    request.received += (long long)written;
    if (transfer.digesting) UPD_StreamDigestFeed(data, written);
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
    if ((size_t)transfer.sinkLength + length >= (size_t)transfer.textLimit) {
        transfer.textTooLong = 1;
        return 0;
    }
    size_t keep = (size_t)(transfer.sinkCapacity - 1);
    size_t have = (size_t)transfer.sinkLength;
    if (have < keep) {
        size_t room = keep - have;
        memcpy(transfer.sink + have, data, length < room ? length : room);
    }
    transfer.sinkLength += (int)length;
    return length;
}

/* Reports that the transfer library could not take the transfer on: the start then leaves
 * nothing attached, and the wait returns TRANSFER_FAILED. */
static void RefuseStart(const char *why)
{
    if (!transfer.quiet) UPD_Print("Error: HTTP Download Failed: %s.\n", why);
}

/* Ends a progress line that is showing, so that the next text starts on a line of its own. */
static void EndProgressLine(void)
{
    if (CURL_HTTP_ProgressPercent() != 0) UPD_PrintProgress("\n");
}

/* Closes the file of a file transfer that did not finish: it stays for the next run only
 * when usable is set and it is a partial holding bytes of a version the server named. */
static void CloseUnfinishedFile(int usable)
{
    if (transfer.digesting) UPD_StreamDigestFinish(NULL);
    transfer.digesting = 0;
    if (transfer.file.stream == NULL) return;
    int keep = usable && KeptBytesContinue() && transfer.keptBytes > 0;
    CURL_HTTP_CloseDownloadFile(&transfer.file, keep);
}

/* Detaches and frees the current transfer and returns the slot to idle. */
static void FinishTransfer(void)
{
    DetachRequest();
    CloseUnfinishedFile(1);
    transfer.sink = NULL;
    SetPhase(PHASE_IDLE);
    transfer = Transfer();
}

/* Undoes a start the library refused half way: its file goes, the slot is idle. */
static void AbandonStart(CURLMcode why)
{
    EndProgressLine();
    CloseUnfinishedFile(0);
    RefuseStart(curl_multi_strerror(why));
    FinishTransfer();
}

/* Bytes the library may read at once into a file. Under a cap ("-limit") at most an eighth of
 * a second of it: the library holds to the cap by pausing after each read, so a read of a
 * whole large buffer would arrive as a burst far above the cap and then a silence, and the
 * progress line would show both instead of the capped rate. */
static long ReceiveBufferSize(void)
{
    long size = RECEIVE_BUFFER_SIZE;
    if (upd_options.limit > 0 && upd_options.limit / 8 < size) size = upd_options.limit / 8;
    return size < (long)SMALLEST_RECEIVE_BUFFER ? (long)SMALLEST_RECEIVE_BUFFER : size;
}

/* Attaches the next request of the current file transfer: the whole file, or with rangeFrom
 * set, the rest of it, on condition that it is still the file the first answer named. */
static void AttachFileRequest(void)
{
    CURL *easy = NewRequest();
    if (easy == NULL) {
        AbandonStart(CURLM_OUT_OF_MEMORY);
        return;
    }
    if (transfer.rangeFrom > 0) {
        char range[32], condition[UPD_VALIDATOR_CAPACITY + 16];
        UPD_FormatString(range, sizeof range, "%lld-", transfer.rangeFrom);
        curl_easy_setopt(easy, CURLOPT_RANGE, range);
        /* Without a proof of the whole file, the rest is taken only from the version the
         * kept bytes came from. */
        if (!ContinuesPlainly(transfer.request)) {
            UPD_FormatString(condition, sizeof condition, "If-Range: %s", transfer.validator);
            request.headers = curl_slist_append(NULL, condition);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headers);
        }
    }
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CURL_HTTP_WriteToFile);
    curl_easy_setopt(easy, CURLOPT_PROGRESSFUNCTION, CURL_HTTP_ProgressCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferSize());
    CURLMcode added = curl_multi_add_handle(library.multi, easy);
    if (added != CURLM_OK) AbandonStart(added);
}

/* Puts the new transfer of address on the run's hosts when the address lies on one of them:
 * it then asks the host that answered the previous fetch first. The address it asks is
 * written into transfer.address either way. */
static void TakeHosts(const char *address)
{
    const char *name = NULL;
    transfer.host = CURL_HTTP_FindHost(address, &name);
    if (transfer.host < 0) {
        UPD_FormatString(transfer.address, sizeof transfer.address, "%s", address);
        return;
    }
    UPD_FormatString(transfer.name, sizeof transfer.name, "%s", name);
    transfer.host = transfer.firstHost = CURL_HTTP_AnsweringHost();
    CURL_HTTP_HostAddress(transfer.host, transfer.name, transfer.address);
}

void CURL_HTTP_StartDownload(const char *address, const char *target,
                             const DownloadRequest *asked)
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
    assert(transfer.phase == PHASE_IDLE);
    transfer = Transfer();
    if (library.multi == NULL) {
        RefuseStart(curl_easy_strerror(CURLE_FAILED_INIT));
        return;
    }

    transfer.request = asked != NULL ? *asked : DownloadRequest();
    UPD_FormatString(transfer.target, sizeof transfer.target, "%s", target);
    UPD_FormatString(transfer.shownName, sizeof transfer.shownName, "%s",
                     transfer.request.shownName != NULL ? transfer.request.shownName : target);
    /* A patch is fetched once, from where it was offered: when it fails, the whole file is
     * the way on. */
    if (transfer.request.kind == DOWNLOAD_PATCH)
        UPD_FormatString(transfer.address, sizeof transfer.address, "%s", address);
    else
        TakeHosts(address);
    SetResumeKey();
    transfer.digesting = Digests(transfer.request);
    if (transfer.digesting) UPD_StreamDigestStart(transfer.request.digest->algorithm);
    /* A file that can prove itself (a digest, a signature) goes to a partial, which survives
     * the run when the transfer does not finish; anything else to a temporary file. */
    const char *place =
        transfer.request.partialBeside != NULL ? transfer.request.partialBeside : target;
    KeptPartial kept;
    if (!CURL_HTTP_OpenDownloadFile(&transfer.file, target, place, PartialAddress(),
                                    transfer.resumeKey, transfer.digesting, &kept)) {
        CloseUnfinishedFile(0);
        UPD_Print("Error: %s: Failed to open %s\n", "CURL_HTTP_StartDownload",
                  transfer.shownName);
        UPD_NoteCause(CAUSE_NOT_WRITABLE, 0, 0, transfer.shownName);
        UPD_ExitWithKeypress();
    }
    if (kept.bytes > 0) {
        UPD_FormatString(transfer.validator, sizeof transfer.validator, "%s", kept.validator);
        transfer.keptBytes = transfer.rangeFrom = kept.bytes;
        transfer.resumed = 1;
        UPD_Print("Resuming %s from %.2fMB...\n", transfer.shownName,
                  (double)kept.bytes / 1048576.0);
        CURL_HTTP_ResetProgressAt(kept.bytes);
    }
    SetPhase(PHASE_FILE);
    SetAddress(transfer.address);
    AttachFileRequest();
}

/* 1 when a file request that ended with result and status failed by the network (a cut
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

/* Empties the file and its running digest: the download begins at its first byte, as a
 * whole download of this run, no longer one continued from an earlier run. */
static void BeginFileAgain(void)
{
    if (transfer.digesting) UPD_StreamDigestFinish(NULL);
    if (!CURL_HTTP_EmptyDownloadFile(&transfer.file)) transfer.writeFailed = 1;
    transfer.keptBytes = 0;
    transfer.resumed = 0;
    transfer.total = -1;
    transfer.pieces = 0;
    transfer.digesting = Digests(transfer.request);
    if (transfer.digesting) UPD_StreamDigestStart(transfer.request.digest->algorithm);
}

/* The one restart path of a file download; see RestartWhy. Every restart asks from the
 * bytes it keeps (rangeFrom = keptBytes, 0 when none are kept). All but a whole answer to a
 * range detach the request and attach a new one. */
static void Restart(RestartWhy why)
{
    int keep = why == RESTART_NEXT_PIECE;
    if (why == RESTART_NEXT_HOST) {
        if (fflush(transfer.file.stream) != 0) transfer.writeFailed = 1;
        keep = KeptBytesContinue() && !transfer.writeFailed && !transfer.dropKept;
        transfer.dropKept = 0;
    }
    if (!keep) BeginFileAgain();
    if (why == RESTART_RANGE_REFUSED) {
        UPD_DebugPrint("[I] The range was refused; %s starts over\n", transfer.shownName);
        transfer.rangeRefused = 1;
    }
    transfer.rangeFrom = transfer.keptBytes;
    CURL_HTTP_ResetProgressAt(transfer.keptBytes);
    if (why == RESTART_WHOLE_ANSWER) {
        AssertPhase();
        return;
    }
    DetachRequest();
    /* Between rounds the next request waits for its time (a poll attaches it). */
    if (transfer.phase == PHASE_WAITING) return;
    SetPhase(PHASE_FILE);
    AttachFileRequest();
}

/* Time this run has waited for busy servers so far, in ms; held to BUSY_WAIT_LIMIT_MS (or
 * BUSY_WAIT_LIMIT_UNATTENDED_MS). */
static long long busyWaitedMs;
/* The state of the jitter's generator; 0 = not seeded yet. */
static unsigned long long jitterSeed;

/* The pause, in ms, after round roundsDone failed, spread so that a crowd of players does
 * not return in step. */
static long BackoffMs(int roundsDone)
{
    if (jitterSeed == 0) {
        int local = 0;
        /* The clock and where this run's stack lies differ from one player's run to the
         * next. */
        jitterSeed = (unsigned long long)time(NULL) ^
                     ((unsigned long long)UPD_Milliseconds() << 21) ^
                     (unsigned long long)(size_t)&local;
        if (jitterSeed == 0) jitterSeed = 1;
    }
    return CURL_HTTP_BackoffMs(roundsDone, &jitterSeed);
}

static void AttachTextRequest(void);

/* Moves a failed fetch on to the next host of its round, at once; at the round's end, waits
 * for the next round: a busy round (every host answered 503 or 429 with a Retry-After) for
 * the shortest Retry-After, uncounted, while the run's busy waits stay within their limit;
 * else, when the round met a failure worth it and rounds are left, for the backoff. worth is
 * 1 for such a failure, busyFor the answer's Retry-After when it was busy (-1 = not), why
 * the failure as a line says it. Returns 1 when the fetch goes on (a request attached, or
 * the slot WAITING); 0 when it fails, the request still attached, for the caller to say so. */
static int MoveOn(int worth, long busyFor, const char *why)
{
    Transfer &t = transfer;
    int count = t.host < 0 ? 1 : CURL_HTTP_HostCount();
    int next = t.host < 0 ? t.host : (t.host + 1) % count;
    if (worth) t.roundWorthRetry = 1;
    if (busyFor < 0) t.roundBusy = 0;
    else if (t.roundRetryAfter < 0 || busyFor < t.roundRetryAfter) t.roundRetryAfter = busyFor;
    int file = t.phase == PHASE_FILE;
    int waiting = !(count > 1 && next != t.firstHost); /* the round is over */
    if (!waiting) {
        UPD_DebugPrint("[I] HTTP: %s; trying the next host\n", why);
    } else if (t.roundBusy && t.roundRetryAfter >= 0) {
        long seconds = t.roundRetryAfter > 0 ? t.roundRetryAfter : 1;
        long long limit = upd_options.autoMode || upd_options.silent
                              ? (long long)BUSY_WAIT_LIMIT_UNATTENDED_MS
                              : (long long)BUSY_WAIT_LIMIT_MS;
        if (busyWaitedMs + seconds * 1000LL > limit) return 0;
        busyWaitedMs += seconds * 1000LL;
        if (file) EndProgressLine();
        UPD_Print("The update server is busy; trying again in %ld s...\n", seconds);
        t.waitUntilMs = UPD_Milliseconds() + (int)(seconds * 1000);
    } else {
        if (!t.roundWorthRetry || t.attempt >= FILE_ATTEMPTS) return 0;
        t.attempt++;
        if (file) {
            EndProgressLine();
            UPD_Print("Error: HTTP Download Failed: %s.\n", why);
            long long from = KeptBytesContinue() && !t.dropKept ? t.keptBytes : 0;
            UPD_Print("Retrying %s from %.2fMB (attempt %d of %d)...\n", t.shownName,
                      (double)from / 1048576.0, t.attempt, FILE_ATTEMPTS);
        }
        t.waitUntilMs = UPD_Milliseconds() + (int)BackoffMs(t.attempt - 1);
    }
    if (waiting) {
        t.roundWorthRetry = 0;
        t.roundBusy = 1;
        t.roundRetryAfter = -1;
    }
    t.host = next;
    if (t.host >= 0) CURL_HTTP_HostAddress(t.host, t.name, t.address);
    if (file) {
        if (waiting) {
            DetachRequest();
            SetPhase(PHASE_WAITING);
        } else {
            SetAddress(t.address);
        }
        Restart(RESTART_NEXT_HOST);
        return 1;
    }
    DetachRequest();
    memset(t.sink, 0, (size_t)t.sinkCapacity);
    t.sinkLength = 0;
    if (waiting) {
        SetPhase(PHASE_WAITING);
        return 1;
    }
    SetAddress(t.address);
    AttachTextRequest();
    return 1;
}

/* 1 unless the file holds bytes an earlier run kept that do not make it: a resumed installer
 * must carry its publisher signature, and a resumed archive must unpack to the package its
 * digest names (a package's own digest was checked as its bytes arrived). So bytes that do
 * not make the file are fetched again; the completion step checks every file again. */
static int KeptBytesHold(void)
{
    const DownloadRequest &asked = transfer.request;
    int installer = asked.kind == DOWNLOAD_INSTALLER;
    /* An archive with a digest of its own was proven whole as it arrived. */
    int archive = asked.kind == DOWNLOAD_ARCHIVE && asked.digest == NULL &&
                  asked.unpackedDigest != NULL;
    if (!transfer.resumed || (!installer && !archive)) return 1;
    /* Read through the transfer's own handle: the partial is open to this run alone. */
    FILE *file = transfer.file.stream;
    if (fflush(file) != 0) return 0;
    int holds;
    if (installer) {
        char reason[UPD_REASON_CAPACITY];
        holds = UPD_VerifySignature(file, asked.installerSignature, UPD_PUBLISHER_KEY, reason,
                                    sizeof reason);
    } else {
        char package[UPD_PATH_CAPACITY];
        const char *entry = FS_PackageOfArchive(transfer.target, package, sizeof package);
        holds = FS_CheckArchiveEntry(file, transfer.target, entry, asked.unpackedDigest) >= 0;
    }
    fseek(file, 0, SEEK_END);
    return holds;
}

/* Puts the whole, proven file in its target's place (an archive under a name of this run's
 * own, for its unpacking). 1 on success. */
static int InstallFile(void)
{
    if (transfer.request.kind == DOWNLOAD_ARCHIVE)
        return CURL_HTTP_KeepArchive(&transfer.file, transfer.target, transfer.archiveFile,
                                     sizeof transfer.archiveFile);
    int elsewhere = transfer.file.partial && transfer.request.partialBeside != NULL;
    return CURL_HTTP_InstallDownloadFile(&transfer.file, transfer.target, elsewhere);
}

/* Why a finished file request does not count, or NULL when it does (the file is then in
 * place). A file with a proof of its own may arrive without a length or as "bytes 0-N/" of
 * an unknown total: its proof decides. Any other file needs a length and the whole range,
 * since nothing else would show a cut. */
static const char *JudgeFile(CURLcode result, FailureCause *cause)
{
    *cause = CAUSE_MISMATCH;
    const DownloadRequest &asked = transfer.request;
    const AnswerHead &head = request.head;
    if (transfer.overLimit)
        return asked.kind == DOWNLOAD_PATCH && asked.digest == NULL
                   ? "the patch is larger than announced"
                   : "the download is larger than announced";
    *cause = CAUSE_STOPPED;
    if (head.fit == RANGE_MISFIT || head.fit == RANGE_PIECE)
        return "the server sent only part of the file";
    if (result == CURLE_OK && transfer.writeFailed) result = CURLE_WRITE_ERROR;
    if (result == CURLE_WRITE_ERROR) *cause = transfer.diskFull ? CAUSE_DISK_FULL : CAUSE_NOT_WRITABLE;
    if (result == CURLE_WRITE_ERROR && transfer.diskFull) return "the disk is full";
    if (result != CURLE_OK) return curl_easy_strerror(result);
    if (!head.framed && !Proven(asked))
        return "the server gave no length, the file may be cut short";
    if (head.fit == RANGE_OPEN && !Proven(asked)) return "the server sent only part of the file";
    *cause = CAUSE_MISMATCH;
    if (transfer.digesting) {
        transfer.digesting = 0;
        if (!UPD_StreamDigestMatchesExpected(asked.digest)) return kMismatch;
    }
    if (!KeptBytesHold()) return kMismatch;
    *cause = CAUSE_NOT_WRITABLE;
    if (!InstallFile()) return curl_easy_strerror(CURLE_WRITE_ERROR);
    return NULL;
}

/* The finished download as the completion step receives it. */
static FinishedDownload Finished(void)
{
    FinishedDownload done;
    done.kind = transfer.request.kind;
    done.path = transfer.target;
    done.file = transfer.archiveFile[0] != '\0' ? transfer.archiveFile : transfer.target;
    done.shownName = transfer.shownName;
    done.unpackedDigest = transfer.request.unpackedDigest;
    done.installerSignature = transfer.request.installerSignature;
    done.recordName = transfer.request.recordName;
    return done;
}

/* The result of a poll right after a restart: running, unless the new request could not be
 * attached (the transfer then failed and is finished). */
static int AfterRestart(void)
{
    return transfer.phase == PHASE_FILE || transfer.phase == PHASE_WAITING ? TRANSFER_RUNNING
                                                                           : TRANSFER_FAILED;
}

/* The Retry-After of a busy answer (503 or 429) in seconds; -1 when it is no such answer. */
static long BusyFor(long status)
{
    return status == 503 || status == 429 ? request.head.retryAfter : -1;
}

/* Fails the file transfer with a line saying why, noting cause for the summary; the file
 * stays for the next run only when usable and the rules of CloseUnfinishedFile allow. A
 * transfer cut or never answered that keeps bytes for the next run stopped with them. */
static int FailFile(const char *why, int usable, FailureCause cause)
{
    EndProgressLine();
    int kept = usable && transfer.file.partial && KeptBytesContinue() && transfer.keptBytes > 0;
    if (cause == CAUSE_SERVER_ERROR) {
        UPD_NoteCause(cause, ResponseCode(), 0, NULL);
    } else if (cause == CAUSE_STOPPED || (cause == CAUSE_UNREACHABLE && kept)) {
        long long whole = transfer.total > 0 ? transfer.total : transfer.request.sizeLimit;
        UPD_NoteCause(CAUSE_STOPPED, kept ? transfer.keptBytes : 0, whole > 0 ? whole : -1,
                      NULL);
    } else {
        UPD_NoteCause(cause, 0, 0, transfer.shownName);
    }
    CloseUnfinishedFile(usable);
    UPD_Print("Error: HTTP Download Failed: %s.\n", why);
    FinishTransfer();
    return TRANSFER_FAILED;
}

/* Judges a file request the library reported as done; returns the poll's result. */
static int EndFileTransfer(CURLcode result, long status)
{
    AdmitAnswer();
    if (transfer.roomNeeded > 0) {
        /* Nothing of this answer was written (nor its progress line drawn); what an earlier
         * run kept stays for the next. */
        CloseUnfinishedFile(1);
        UPD_NoteCause(CAUSE_NO_ROOM, transfer.roomNeeded, transfer.roomFree, NULL);
        UPD_Print("Error: not enough disk space for %s: %.2fMB needed, %.2fMB free.\n",
                  transfer.shownName, (double)transfer.roomNeeded / 1048576.0,
                  (double)transfer.roomFree / 1048576.0);
        FinishTransfer();
        return TRANSFER_FAILED;
    }
    const AnswerHead &head = request.head;
    int refused = status == 416 || (status == 206 && head.fit == RANGE_MISFIT);
    if (refused && transfer.rangeFrom > 0 && !transfer.rangeRefused) {
        /* The server has no such range (the file shrank), or answered another one (a cache
         * holding another version): what was kept is of no use; begin again, once. */
        Restart(RESTART_RANGE_REFUSED);
        return AfterRestart();
    }
    if (status == 206 && head.fit == RANGE_PIECE && result == CURLE_OK &&
        !transfer.writeFailed && transfer.keptBytes == head.rangeLast + 1 &&
        transfer.pieces < PIECE_LIMIT) {
        /* A capped range arrived whole: ask for the next one. */
        transfer.pieces++;
        Restart(RESTART_NEXT_PIECE);
        return AfterRestart();
    }
    /* A fault of the network or of the server moves on to the next host, and another round
     * may follow; a patch is fetched once: when it fails, the whole file is the way on. */
    int network = IsNetworkFault(result, status);
    int serverError = status >= 500 || status == 429;
    int missing = (status == 404 || status == 410) && NamedByManifest(transfer.request);
    if (transfer.request.kind != DOWNLOAD_PATCH && (network || serverError || missing)) {
        char why[64];
        if (status == 0 || !network) UPD_FormatString(why, sizeof why, "%ld", status);
        else UPD_FormatString(why, sizeof why, "%s", curl_easy_strerror(result));
        if (MoveOn(network || serverError, BusyFor(status), why)) return AfterRestart();
    }
    if (!IsGoodStatus(status)) {
        /* Over https the library says why a fetch had no answer: handshake, certificate. */
        if (status == 0 && failureReason[0] != '\0' && strcmp(UPD_UPDATE_SCHEME, "https") == 0)
            UPD_DebugPrint("[I] HTTPS: %s\n", failureReason);
        char code[24];
        UPD_FormatString(code, sizeof code, "%ld", status);
        FailFile(code, 1, status == 0 ? CAUSE_UNREACHABLE : CAUSE_SERVER_ERROR);
        CURL_HTTP_ExplainProxyRefusal(status);
        return TRANSFER_FAILED;
    }
    int resumed = transfer.resumed;
    FailureCause cause;
    const char *failure = JudgeFile(result, &cause);
    if (failure == kMismatch && resumed) {
        /* What an earlier run kept did not make the file: fetch it once more, whole. */
        EndProgressLine();
        UPD_Print("Error: HTTP Download Failed: %s.\n", failure);
        Restart(RESTART_KEPT_BYTES_BAD);
        return AfterRestart();
    }
    if (failure == kMismatch && NamedByManifest(transfer.request) &&
        transfer.request.kind != DOWNLOAD_PATCH) {
        /* Bytes other than the publisher's: the next host's are fetched whole. */
        transfer.dropKept = 1;
        if (MoveOn(0, -1, failure)) return AfterRestart();
        transfer.dropKept = 0;
    }
    /* Bytes that do not make the file are of no use to a later run either. */
    if (failure != NULL) return FailFile(failure, failure != kMismatch, cause);

    if (CURL_HTTP_ProgressPercent() != 0) CURL_HTTP_PrintFinalProgress();
    UPD_Print("[I] HTTP Download of %s completed\n", transfer.shownName);
    if (transfer.host >= 0) CURL_HTTP_NoteAnsweringHost(transfer.host);
    /* Whatever puts it into effect (unpacking, an installer, a patch) notes its own failure. */
    UPD_NoteResult(RESULT_UPDATED);
    DetachRequest();
    SetPhase(PHASE_COMPLETING);
    FinishedDownload done = Finished();
    if (library.complete != NULL && library.complete(&done)) {
        SetPhase(PHASE_CLEANUP);
        return TRANSFER_RUNNING;
    }
    FinishTransfer();
    return TRANSFER_DONE;
}

/* How the last memory transfer ended, kept past its end for CURL_HTTP_LastTextOutcome. */
static TextOutcome lastText;

/* Judges a memory transfer the library reported as done; returns the poll's result. */
static int EndTextTransfer(CURLcode result, long status)
{
    lastText.status = status;
    lastText.tooLong = transfer.textTooLong;
    lastText.length = transfer.sinkLength;
    lastText.failure = IsGoodStatus(status) && result != CURLE_OK ? curl_easy_strerror(result)
                                                                 : NULL;
    if (transfer.bounded && transfer.textTooLong) {
        FinishTransfer();
        return TRANSFER_FAILED;
    }
    /* A text on the hosts moves on from a fault of the network or of the server, and
     * another round may follow. */
    int worth = IsNetworkFault(result, status) || status >= 500 || status == 429;
    if (transfer.host >= 0 && worth) {
        char why[64];
        if (IsGoodStatus(status))
            UPD_FormatString(why, sizeof why, "%s", curl_easy_strerror(result));
        else
            UPD_FormatString(why, sizeof why, "%ld", status);
        if (MoveOn(1, BusyFor(status), why)) return TRANSFER_RUNNING;
    }
    if (!IsGoodStatus(status)) {
        if (status == 0 && failureReason[0] != '\0' && strcmp(UPD_UPDATE_SCHEME, "https") == 0)
            UPD_DebugPrint("[I] HTTPS: %s\n", failureReason);
        if (status == 0) UPD_NoteCause(CAUSE_UNREACHABLE, 0, 0, NULL);
        else UPD_NoteCause(CAUSE_SERVER_ERROR, status, 0, NULL);
        if (!transfer.quiet) {
            UPD_Print("Error: HTTP Download Failed: %ld.\n", status);
            CURL_HTTP_ExplainProxyRefusal(status);
        }
        FinishTransfer();
        return TRANSFER_FAILED;
    }
    if (transfer.textTooLong) {
        /* Off the library's handle first: the stop releases the library. */
        char address[UPD_ADDRESS_CAPACITY];
        UPD_FormatString(address, sizeof address, "%s", transfer.address);
        FinishTransfer();
        UPD_Print("Error: temporary file greater than buffer!  Please report this as a bug: "
                  "%s!\n",
                  address);
        UPD_ExitWithKeypress();
    }
    /* A text counts only when it arrived whole. */
    if (result != CURLE_OK) {
        if (!transfer.quiet)
            UPD_Print("Error: HTTP Download Failed: %s.\n", curl_easy_strerror(result));
        UPD_NoteCause(CAUSE_UNREACHABLE, 0, 0, NULL);
        FinishTransfer();
        return TRANSFER_FAILED;
    }
    if (transfer.host >= 0) CURL_HTTP_NoteAnsweringHost(transfer.host);
    FinishTransfer();
    return TRANSFER_DONE;
}

void CURL_HTTP_StartMD5Checksum_Download(const char *address, char *buffer, int capacity)
{
    CURL_HTTP_StartTextFetch(address, buffer, capacity, 0);
}

void CURL_HTTP_StartTextFetch(const char *address, char *buffer, int capacity, int quiet)
{
    StartText(address, buffer, capacity, quiet, 0);
}

void CURL_HTTP_StartBoundedTextFetch(const char *address, char *buffer, int capacity)
{
    StartText(address, buffer, capacity, 1, 1);
}

/* 1 while CURL_HTTP_StartFreshTextFetch starts its text: the request then carries the
 * header that passes caches by. */
static int textFresh;

void CURL_HTTP_StartFreshTextFetch(const char *address, char *buffer, int capacity)
{
    textFresh = 1;
    StartText(address, buffer, capacity, 1, 1);
    textFresh = 0;
}

void CURL_HTTP_LastTextOutcome(TextOutcome *outcome)
{
    *outcome = lastText;
}

/* Starts a memory transfer: see CURL_HTTP_StartTextFetch; bounded as in
 * CURL_HTTP_StartBoundedTextFetch. */
static void StartText(const char *address, char *buffer, int capacity, int quiet, int bounded)
{
    CURL_HTTP_ResetProgress();
    lastText = TextOutcome();
    if (buffer == NULL) {
        UPD_Print("Error: %s: stream is NULL!\n", "CURL_HTTP_StartMD5Checksum_Download");
        return;
    }
    if (address == NULL || address[0] == '\0') {
        UPD_Print("Error: %s: URL is NULL!\n", "CURL_HTTP_StartMD5Checksum_Download");
        return;
    }
    assert(capacity >= 1);
    assert(transfer.phase == PHASE_IDLE);
    transfer = Transfer();
    transfer.quiet = quiet;
    transfer.bounded = bounded;
    transfer.textLimit = bounded ? capacity : MEMORY_TEXT_LIMIT;
    if (library.multi == NULL) {
        RefuseStart(curl_easy_strerror(CURLE_FAILED_INIT));
        return;
    }
    transfer.sink = buffer;
    transfer.sinkCapacity = capacity;
    /* The signature texts are fetched once, from the primary; a bounded fetch (the release
     * manifest and its signature) goes through the hosts. */
    if (bounded) TakeHosts(address);
    else UPD_FormatString(transfer.address, sizeof transfer.address, "%s", address);
    SetAddress(transfer.address);
    AttachTextRequest();
}

/* Attaches the next request of the current memory transfer, into its sink. */
static void AttachTextRequest(void)
{
    CURL *easy = NewRequest();
    if (easy == NULL) {
        AbandonStart(CURLM_OUT_OF_MEMORY);
        return;
    }
    SetPhase(PHASE_TEXT);
    if (textFresh) {
        request.headers = curl_slist_append(NULL, "Cache-Control: no-cache");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headers);
    }
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.sink);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CURL_HTTP_WriteToBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ReadHeader);
    CURLMcode added = curl_multi_add_handle(library.multi, easy);
    if (added != CURLM_OK) AbandonStart(added);
}

int CURL_HTTP_Poll(void)
{
    /* Between rounds: the next round's first request once its time has come. */
    if (transfer.phase == PHASE_WAITING) {
        if (UPD_Milliseconds() - transfer.waitUntilMs < 0) return TRANSFER_RUNNING;
        SetAddress(transfer.address);
        if (transfer.file.stream == NULL) {
            AttachTextRequest();
            return transfer.phase == PHASE_TEXT ? TRANSFER_RUNNING : TRANSFER_FAILED;
        }
        SetPhase(PHASE_FILE);
        AttachFileRequest();
        return AfterRestart();
    }
    if (transfer.phase == PHASE_CLEANUP) {
        FinishedDownload done = Finished();
        if (library.cleanup != NULL && !library.cleanup(&done)) return TRANSFER_RUNNING;
        FinishTransfer();
        return TRANSFER_DONE;
    }
    /* A request paused ahead of the cap goes on once the time has caught up with it. */
    if (request.paused) {
        if (AheadOfCap()) return TRANSFER_RUNNING;
        request.paused = 0;
        curl_easy_pause(request.easy, CURLPAUSE_CONT);
    }
    int running = 0;
    CURLMcode performed = curl_multi_perform(library.multi, &running);
    if (performed != CURLM_OK && request.easy != NULL) {
        if (transfer.phase == PHASE_FILE) return FailFile(curl_multi_strerror(performed), 1, CAUSE_STOPPED);
        if (!transfer.quiet)
            UPD_Print("Error: HTTP Download Failed: %s.\n", curl_multi_strerror(performed));
        FinishTransfer();
        return TRANSFER_FAILED;
    }
    int queued = 0;
    CURLMsg *message = curl_multi_info_read(library.multi, &queued);
    if (message == NULL) return TRANSFER_RUNNING;
    if (message->msg != CURLMSG_DONE) return TRANSFER_DONE;
    long status = ResponseCode();
    UPD_DebugPrint("HTTP URL response code: %li\n", status);
    if (transfer.phase == PHASE_FILE) return EndFileTransfer(message->data.result, status);
    return EndTextTransfer(message->data.result, status);
}

/* Ends the run on an interrupt during a file transfer: the transfer stops, a partial keeps
 * what it fetched for the next run, a temporary file goes, and nothing is replaced. */
[[noreturn]] static void CancelTransfer(void)
{
    DetachRequest();
    CloseUnfinishedFile(fflush(transfer.file.stream) == 0);
    UPD_Print("\nCancelled: nothing was replaced; the download resumes on the next run.\n");
    UPD_DeferInterrupts(0);
    UPD_EndRun(130);
}

/* Sleeps until the transfer has something to do, never longer than IDLE_MAX_MS so that an
 * interrupt is seen soon: between rounds until the next round's time, paused ahead of the
 * cap until the time catches up, while a request runs until one of its sockets is ready or
 * the library's own timer is due; else 1 ms. A crowd of updaters waiting for a busy server
 * then costs its machine nothing, where a poll every millisecond cost it a core. */
static void IdleUntilDue(void)
{
    long long left = 1; /* ms until something is due */
    if (transfer.phase == PHASE_WAITING) {
        left = transfer.waitUntilMs - UPD_Milliseconds();
    } else if (request.paused) {
        left = CapWaitMs();
    } else if (request.easy != NULL &&
               (transfer.phase == PHASE_TEXT || transfer.phase == PHASE_FILE)) {
        if (curl_multi_poll(library.multi, NULL, 0, IDLE_MAX_MS, NULL) == CURLM_OK) return;
    }
    UPD_Sleep(left < 1 ? 1 : left > IDLE_MAX_MS ? IDLE_MAX_MS : (int)left);
}

int CURL_HTTP_WaitForTransfer(void)
{
    if (request.easy == NULL) return TRANSFER_FAILED;
    /* A file transfer ends itself on an interrupt, so that what it fetched is kept. */
    int deferring = transfer.phase == PHASE_FILE;
    if (deferring) UPD_DeferInterrupts(1);
    int result;
    do {
        result = CURL_HTTP_Poll();
        int downloading = transfer.phase == PHASE_FILE ||
                          (transfer.phase == PHASE_WAITING && transfer.file.stream != NULL);
        if (deferring && result == TRANSFER_RUNNING && downloading && UPD_Interrupted())
            CancelTransfer();
        if (result == TRANSFER_RUNNING) IdleUntilDue();
    } while (result == TRANSFER_RUNNING);
    if (deferring) {
        UPD_DeferInterrupts(0);
        if (UPD_Interrupted()) {
            UPD_EndRun(130);
        }
    }
    return result;
}
