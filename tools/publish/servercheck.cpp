/* servercheck.cpp: qv_publish -check: compares each file a server serves under its /QV13/
 * folder with what the release gives, over the updater's own transport rules. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include <curl/curl.h>

#include "base/console.h"
#include "catalogue/md5.h"
#include "catalogue/sigtext.h"
#include "tools/publish/publish.h"
#include "transfer/http.h"
#include "transfer/verify.h"

namespace fs = std::filesystem;

enum {
    /* Texts fetched by -check: ours are far smaller; a larger answer differs anyway. */
    FETCHED_TEXT_CAPACITY = 65536,
    CHECK_CONNECT_SECONDS = 30,
    CHECK_STALL_SECONDS = 60
};

/* The comparison so far: where the server folder is and what differed. */
struct CheckCounts {
    const char *baseUrl; /* the server folder's address, ending in "/" */
    int checkFull;       /* 1 = payload digests too */
    int differing;       /* files that differ from the release */
    int missing;         /* files the server does not serve */
};

/* What one fetch from the server brought: a text, or the size and digest of a payload. */
struct Fetched {
    int keepText;     /* 1 = collect the body into text */
    int digest;       /* 1 = digest the body as it arrives */
    char *text;       /* FETCHED_TEXT_CAPACITY bytes, not terminated; NULL when not kept */
    size_t length;    /* body bytes received */
    int overflow;     /* 1 when the text did not fit */
    MD5Context md5;   /* digest of the body when digest is 1 */
};

static size_t ReceiveBody(char *data, size_t size, size_t count, void *userdata)
{
    Fetched *fetched = (Fetched *)userdata;
    size_t length = size * count;
    if (fetched->keepText) {
        if (fetched->length + length >= FETCHED_TEXT_CAPACITY) fetched->overflow = 1;
        else memcpy(fetched->text + fetched->length, data, length);
    }
    if (fetched->digest) MD5Update(&fetched->md5, data, length);
    fetched->length += length;
    return length;
}

/* Fetches url as the updater would (no redirects followed); head = 1 asks for the headers
 * only, and *size gets the announced length (-1 = none). The HTTP status, or 0 with the
 * library's reason in error when no answer came. */
static long Fetch(const char *url, int head, Fetched *fetched, long long *size, char *error,
                  int capacity)
{
    CURL *curl = curl_easy_init();
    if (curl == NULL) {
        UPD_FormatString(error, capacity, "%s", "the HTTP library did not start");
        return 0;
    }
    char curlError[CURL_ERROR_SIZE] = "";
    /* The updater's own transport rules: a server it would refuse is refused here too. */
    CURL_HTTP_SetTransportSecurity(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ReceiveBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, fetched);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, (long)CHECK_CONNECT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (long)CHECK_STALL_SECONDS);
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_off_t length = -1;
    if (result == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    } else {
        UPD_FormatString(error, capacity, "%s",
                         curlError[0] != '\0' ? curlError : curl_easy_strerror(result));
    }
    curl_easy_cleanup(curl);
    if (size != NULL) *size = (long long)length;
    return status;
}

/* Prints one -check line and counts it. */
static void Report(CheckCounts *counts, const char *name, const char *verdict, const char *detail)
{
    if (strcmp(verdict, "differs") == 0) counts->differing++;
    if (strcmp(verdict, "missing") == 0) counts->missing++;
    UPD_Print("%-*s %s%s%s%s\n", LISTING_WIDTH, name, verdict, detail[0] != '\0' ? " (" : "",
              detail, detail[0] != '\0' ? ")" : "");
}

/* Reports a fetch that brought no good answer. 1 when the answer was a 200. */
static int ReportStatus(CheckCounts *counts, const char *name, long status, const char *error)
{
    if (status == 200) return 1;
    char detail[UPD_REASON_CAPACITY * 2];
    if (status == 0) UPD_FormatString(detail, sizeof detail, "%s", error);
    else if (status >= 300 && status < 400)
        UPD_FormatString(detail, sizeof detail, "HTTP %ld: a redirect, which the updater does "
                         "not follow", status);
    else UPD_FormatString(detail, sizeof detail, "HTTP %ld", status);
    Report(counts, name, "missing", detail);
    return 0;
}

/* Compares the server's copy of a text with what the release gives. */
static void CheckText(CheckCounts *counts, const char *name, const char *expected)
{
    static char text[FETCHED_TEXT_CAPACITY];
    char url[PUBLISH_PATH_CAPACITY], error[CURL_ERROR_SIZE + 64] = "";
    UPD_FormatString(url, sizeof url, "%s%s", counts->baseUrl, name);
    Fetched fetched;
    memset(&fetched, 0, sizeof fetched);
    fetched.keepText = 1;
    fetched.text = text;
    long status = Fetch(url, 0, &fetched, NULL, error, sizeof error);
    if (!ReportStatus(counts, name, status, error)) return;
    int same = !fetched.overflow && fetched.length == strlen(expected) &&
               memcmp(text, expected, fetched.length) == 0;
    Report(counts, name, same ? "same" : "differs", same ? "" : "its text is not the release's");
}

/* Compares the server's copy of a payload with the local file that holds what the release
 * gives: its size, and under -check-full its digest. */
static void CheckPayload(CheckCounts *counts, const char *name, const char *expectedPath)
{
    std::error_code fsError;
    uintmax_t expectedSize = fs::file_size(fs::path(expectedPath), fsError);
    char url[PUBLISH_PATH_CAPACITY], error[CURL_ERROR_SIZE + 64] = "";
    UPD_FormatString(url, sizeof url, "%s%s", counts->baseUrl, name);
    Fetched fetched;
    memset(&fetched, 0, sizeof fetched);
    long long size = -1;
    long status = 0;
    if (!counts->checkFull) status = Fetch(url, 1, &fetched, &size, error, sizeof error);
    if (counts->checkFull || (status == 200 && size < 0)) {
        memset(&fetched, 0, sizeof fetched);
        fetched.digest = 1;
        MD5Init(&fetched.md5);
        status = Fetch(url, 0, &fetched, NULL, error, sizeof error);
        size = (long long)fetched.length;
    }
    if (!ReportStatus(counts, name, status, error)) return;
    char detail[UPD_REASON_CAPACITY * 2] = "";
    if ((uintmax_t)size != expectedSize) {
        UPD_FormatString(detail, sizeof detail, "%lld bytes, the release's %llu", size,
                         (unsigned long long)expectedSize);
    } else if (fetched.digest) {
        unsigned char served[UPD_DIGEST_SIZE], expected[UPD_DIGEST_SIZE];
        MD5Final(served, &fetched.md5);
        if (!PUB_DigestAndWrite(expectedPath, SINK_NONE, NULL, NULL, expected)) {
            Report(counts, name, "differs", "the release's copy cannot be read");
            return;
        }
        char hex[2 * UPD_DIGEST_SIZE + 1];
        UPD_DigestToText(served, hex);
        if (memcmp(served, expected, sizeof served) != 0)
            UPD_FormatString(detail, sizeof detail, "MD5 %s is not the release's", hex);
    }
    Report(counts, name, detail[0] == '\0' ? "same" : "differs", detail);
}

/* A PlanHandler: compares each served file of plan with the server's copy (context: the
 * CheckCounts). Notes are not printed: -check's lines are verdicts only. */
static int CheckPlan(const FilePlan *plan, void *context)
{
    CheckCounts *counts = (CheckCounts *)context;
    for (int i = 0; i < plan->count; i++) {
        const FolderEntry *entry = &plan->entries[i];
        if (entry->kind == ENTRY_TEXT) CheckText(counts, entry->name, entry->text);
        if (entry->kind == ENTRY_PAYLOAD) CheckPayload(counts, entry->name, entry->path);
    }
    return 1;
}

int PUB_CheckServer(const PublishRequest *request)
{
    char baseUrl[PUBLISH_PATH_CAPACITY];
    size_t length = strlen(request->checkUrl);
    UPD_FormatString(baseUrl, sizeof baseUrl, "%s%s", request->checkUrl,
                     length > 0 && request->checkUrl[length - 1] == '/' ? "" : "/");
    /* Archives and patches are made in a scratch folder, as publishing would make them. */
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error) temp = fs::path(".");
    char scratchBase[PUBLISH_PATH_CAPACITY], scratch[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(scratchBase, sizeof scratchBase, "%s/qv_publish-check",
                     temp.string().c_str());
    if (!PUB_CreateSiblingFolder(scratchBase, "scratch", scratch, sizeof scratch)) return 1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        PUB_RemoveTree(scratch);
        PUB_Refuse("the HTTP library did not start\n");
        return 1;
    }

    UPD_Print("Comparing %s with %s%s:\n", baseUrl, request->releaseDir,
              request->checkFull ? " (sizes and MD5 digests)" : " (texts, and payload sizes)");
    CheckCounts counts;
    memset(&counts, 0, sizeof counts);
    counts.baseUrl = baseUrl;
    counts.checkFull = request->checkFull;
    Workshop workshop = {scratch, 0};
    int compared = PUB_PlanFolder(request, &workshop, CheckPlan, &counts);
    curl_global_cleanup();
    PUB_RemoveTree(scratch);
    if (!compared) return 1;
    if (counts.differing == 0 && counts.missing == 0) {
        UPD_Print("The server holds the release.\n");
        return 0;
    }
    UPD_Print("The server does not hold the release: %d file%s differ%s, %d missing.\n",
              counts.differing, counts.differing == 1 ? "" : "s",
              counts.differing == 1 ? "s" : "", counts.missing);
    return 1;
}
