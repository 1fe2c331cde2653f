/* servercheck.cpp: qv_publish -check: compares each file a server serves under its /QV13/
 * folder, and its signed release manifest, with what the release gives, over the updater's
 * own transport rules. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <time.h>

#include <filesystem>
#include <system_error>

#include <curl/curl.h>

#include "base/console.h"
#include "catalogue/manifest.h"
#include "catalogue/sigtext.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"
#include "transfer/http.h"
#include "transfer/verify.h"

namespace fs = std::filesystem;

enum {
    /* Texts fetched by -check: the largest is a release manifest the updater takes; a larger
     * answer differs anyway. */
    FETCHED_TEXT_CAPACITY = UPD_MANIFEST_LIMIT + 1,
    SECONDS_PER_DAY = 86400,
    CHECK_CONNECT_SECONDS = 30,
    CHECK_STALL_SECONDS = 60
};

/* The comparison so far: where the server folder is and what differed. */
struct CheckCounts {
    const char *baseUrl; /* the server folder's address, ending in "/" */
    int checkFull;       /* 1 = payload digests too */
    const char *keyLine; /* the keys the updater verifies the manifest with */
    const char *scratch; /* a folder for the fetched manifest while it is verified */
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
    UPD_Sha256 *sha256; /* digest of the body when digest is 1; NULL = none */
};

static size_t ReceiveBody(char *data, size_t size, size_t count, void *userdata)
{
    Fetched *fetched = (Fetched *)userdata;
    size_t length = size * count;
    if (fetched->keepText) {
        if (fetched->length + length >= FETCHED_TEXT_CAPACITY) fetched->overflow = 1;
        else memcpy(fetched->text + fetched->length, data, length);
    }
    if (fetched->digest && fetched->sha256 != NULL) UPD_Sha256Add(fetched->sha256, data, length);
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

/* Compares the server's copy of a payload with the entry that states what the release
 * gives: its size, and under -check-full its SHA-256, which the manifest states too. */
static void CheckPayload(CheckCounts *counts, const FolderEntry *entry)
{
    char url[PUBLISH_PATH_CAPACITY], error[CURL_ERROR_SIZE + 64] = "";
    UPD_FormatString(url, sizeof url, "%s%s", counts->baseUrl, entry->name);
    Fetched fetched;
    memset(&fetched, 0, sizeof fetched);
    long long size = -1;
    long status = 0;
    if (!counts->checkFull) status = Fetch(url, 1, &fetched, &size, error, sizeof error);
    unsigned char served[UPD_SHA256_SIZE];
    if (counts->checkFull || (status == 200 && size < 0)) {
        memset(&fetched, 0, sizeof fetched);
        fetched.digest = counts->checkFull;
        fetched.sha256 = counts->checkFull ? UPD_Sha256Begin() : NULL;
        status = Fetch(url, 0, &fetched, NULL, error, sizeof error);
        size = (long long)fetched.length;
        UPD_Sha256End(fetched.sha256, served);
    }
    if (!ReportStatus(counts, entry->name, status, error)) return;
    char detail[UPD_REASON_CAPACITY * 2] = "";
    if (size != entry->size) {
        UPD_FormatString(detail, sizeof detail, "%lld bytes, the release's %lld", size,
                         entry->size);
    } else if (fetched.digest) {
        char hex[UPD_SHA256_TEXT_CAPACITY];
        UPD_Sha256ToText(served, hex);
        if (fetched.sha256 == NULL || memcmp(served, entry->sha256, sizeof served) != 0)
            UPD_FormatString(detail, sizeof detail, "SHA-256 %s is not the release's", hex);
    }
    Report(counts, entry->name, detail[0] == '\0' ? "same" : "differs", detail);
}

/* A PlanHandler: compares each served file of plan with the server's copy (context: the
 * CheckCounts). Notes are not printed: -check's lines are verdicts only. */
static int CheckPlan(const FilePlan *plan, void *context)
{
    CheckCounts *counts = (CheckCounts *)context;
    for (int i = 0; i < plan->count; i++) {
        const FolderEntry *entry = &plan->entries[i];
        if (entry->kind == ENTRY_TEXT) CheckText(counts, entry->name, entry->text);
        if (entry->kind == ENTRY_PAYLOAD) CheckPayload(counts, entry);
    }
    return 1;
}

/* 1 when two serve lines state the same file. */
static int SameServed(const ManifestServed *a, const ManifestServed *b)
{
    return a->record == b->record && a->kind == b->kind && strcmp(a->name, b->name) == 0 &&
           a->size == b->size && memcmp(a->sha256, b->sha256, sizeof a->sha256) == 0 &&
           (a->kind != SERVED_PATCH || memcmp(a->from, b->from, sizeof a->from) == 0);
}

/* 1 when manifest has a serve line that states what served states. */
static int HasServed(const ReleaseManifest *manifest, const ManifestServed *served)
{
    for (int i = 0; i < manifest->servedCount; i++)
        if (SameServed(&manifest->served[i], served)) return 1;
    return 0;
}

/* Writes into detail the first line in which the served manifest is not the release's; ""
 * when there is none. */
static void CompareManifests(const ReleaseManifest *served, const ReleaseManifest *release,
                             char *detail, int capacity)
{
    detail[0] = '\0';
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const ManifestFile *a = &served->files[i], *b = &release->files[i];
        if (a->listed == b->listed &&
            (!a->listed || (a->size == b->size &&
                            memcmp(a->sha256, b->sha256, sizeof a->sha256) == 0)))
            continue;
        UPD_FormatString(detail, capacity, "release %lld: its file line of %s is not the "
                         "release's", served->release, UpdateCatalogue[i].name);
        return;
    }
    for (int i = 0; i < release->servedCount; i++) {
        if (HasServed(served, &release->served[i])) continue;
        UPD_FormatString(detail, capacity, "release %lld: it does not state the release's %s",
                         served->release, release->served[i].name);
        return;
    }
    for (int i = 0; i < served->servedCount; i++) {
        if (HasServed(release, &served->served[i])) continue;
        UPD_FormatString(detail, capacity, "release %lld: its serve line of %s is not the "
                         "release's", served->release, served->served[i].name);
        return;
    }
}

/* Fetches a text of the server folder into text (FETCHED_TEXT_CAPACITY bytes, terminated).
 * The HTTP status; *overflow 1 when it did not fit. */
static long FetchText(const CheckCounts *counts, const char *name, char *text, int *overflow,
                      char *error, int capacity)
{
    char url[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(url, sizeof url, "%s%s", counts->baseUrl, name);
    Fetched fetched;
    memset(&fetched, 0, sizeof fetched);
    fetched.keepText = 1;
    fetched.text = text;
    long status = Fetch(url, 0, &fetched, NULL, error, capacity);
    text[fetched.overflow ? 0 : fetched.length] = '\0';
    *overflow = fetched.overflow || memchr(text, '\0', fetched.length) != NULL;
    return status;
}

/* Verifies the served release manifest as the updater does (its signature by keyLine's keys
 * naming release.manifest, its size, its format, its expiry) and compares it with the
 * release's, on one line; a server without one gets a line that counts for nothing. Sets
 * *byHash to 1 when the manifest read names the served files by hash. */
static void CheckManifest(CheckCounts *counts, const ReleaseManifest *release, int *byHash)
{
    *byHash = 0;
    static char text[FETCHED_TEXT_CAPACITY], signature[FETCHED_TEXT_CAPACITY];
    static ReleaseManifest served;
    char error[CURL_ERROR_SIZE + 64] = "", detail[UPD_REASON_CAPACITY * 2] = "";
    char signatureName[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(signatureName, sizeof signatureName, "%s.minisig", UPD_MANIFEST_NAME);
    int overflow = 0;
    long status = FetchText(counts, UPD_MANIFEST_NAME, text, &overflow, error, sizeof error);
    if (status == 404 || status == 410) {
        UPD_Print("%-*s not served (HTTP %ld: players' updaters take the unsigned road)\n",
                  LISTING_WIDTH, UPD_MANIFEST_NAME, status);
        return;
    }
    if (!ReportStatus(counts, UPD_MANIFEST_NAME, status, error)) return;
    if (overflow) {
        UPD_FormatString(detail, sizeof detail, "larger than the %d bytes the updater takes",
                         UPD_MANIFEST_LIMIT);
        Report(counts, UPD_MANIFEST_NAME, "differs", detail);
        return;
    }
    size_t length = strlen(text);
    status = FetchText(counts, signatureName, signature, &overflow, error, sizeof error);
    if (status != 200) {
        if (status == 0)
            UPD_FormatString(detail, sizeof detail, "its signature %s: %s", signatureName,
                             error);
        else
            UPD_FormatString(detail, sizeof detail, "its signature %s: HTTP %ld",
                             signatureName, status);
    } else if (overflow || strlen(signature) > SIGNATURE_TEXT_LIMIT) {
        UPD_FormatString(detail, sizeof detail, "its signature is larger than the %d bytes "
                         "the updater takes", SIGNATURE_TEXT_LIMIT);
    }
    if (detail[0] == '\0') {
        /* The signature is verified over the bytes as fetched, from a file, as the updater
         * verifies it. */
        char path[PUBLISH_PATH_CAPACITY], reason[UPD_REASON_CAPACITY] = "cannot keep it";
        UPD_FormatString(path, sizeof path, "%s/%s", counts->scratch, UPD_MANIFEST_NAME);
        FILE *file = PUB_WriteTextFile(path, text) ? UPD_OpenFile(path, "rb") : NULL;
        int valid = file != NULL &&
                    UPD_VerifySignature(file, signature, counts->keyLine, reason, sizeof reason);
        if (file != NULL) fclose(file);
        if (!valid)
            UPD_FormatString(detail, sizeof detail, "not signed by the publisher: %s", reason);
        else if (!UPD_SignatureNamesFile(signature, UPD_MANIFEST_NAME))
            UPD_FormatString(detail, sizeof detail, "its signature does not name %s",
                             UPD_MANIFEST_NAME);
        else if (!UPD_ParseManifest(text, length, &served))
            UPD_FormatString(detail, sizeof detail, "no release manifest this version reads");
        else *byHash = served.byHash;
    }
    long long now = (long long)time(NULL);
    if (detail[0] == '\0' && now >= served.expires)
        UPD_FormatString(detail, sizeof detail, "release %lld expired at %s: players' updaters "
                         "refuse it; renew it (-renew)", served.release, served.expiresText);
    if (detail[0] == '\0') CompareManifests(&served, release, detail, sizeof detail);
    if (detail[0] != '\0') {
        Report(counts, UPD_MANIFEST_NAME, "differs", detail);
        return;
    }
    UPD_FormatString(detail, sizeof detail, "release %lld, expires %s, in %lld days",
                     served.release, served.expiresText,
                     (served.expires - now) / SECONDS_PER_DAY);
    Report(counts, UPD_MANIFEST_NAME, "same", detail);
}

/* Compares the server's by-hash copy of each file the release serves (but the browser's),
 * which the updaters that read a by-hash manifest fetch, as CheckPayload compares a payload;
 * an installer's signature beside it with the release's text. */
static void CheckByHash(CheckCounts *counts, const PublishRequest *request,
                        const ReleaseManifest *release)
{
    static FolderEntry entry;
    char sha[UPD_SHA256_TEXT_CAPACITY], path[PUBLISH_PATH_CAPACITY];
    char signature[SIGNATURE_TEXT_LIMIT + 1];
    for (int i = 0; i < release->servedCount; i++) {
        const ManifestServed *served = &release->served[i];
        int earlier = 0; /* an installer given for both executables is served once */
        for (int j = 0; j < i; j++)
            earlier = earlier || memcmp(release->served[j].sha256, served->sha256,
                                        UPD_SHA256_SIZE) == 0;
        if (served->kind == SERVED_BROWSER || earlier) continue;
        memset(&entry, 0, sizeof entry);
        UPD_Sha256ToText(served->sha256, sha);
        UPD_FormatString(entry.name, sizeof entry.name, "%s/%s", UPD_BY_HASH_FOLDER, sha);
        entry.size = served->size;
        memcpy(entry.sha256, served->sha256, sizeof entry.sha256);
        CheckPayload(counts, &entry);
        if (served->kind != SERVED_INSTALLER) continue;
        UPD_FormatString(path, sizeof path, "%s/%s.minisig", request->releaseDir, served->name);
        if (!PUB_ReadSmallFile(path, signature, sizeof signature)) signature[0] = '\0';
        UPD_FormatString(path, sizeof path, "%s.minisig", entry.name);
        CheckText(counts, path, signature);
    }
}

int PUB_CheckServer(const PublishRequest *request, const char *keyLine)
{
    char baseUrl[PUBLISH_PATH_CAPACITY];
    size_t length = strlen(request->checkUrl);
    UPD_FormatString(baseUrl, sizeof baseUrl, "%s%s", request->checkUrl,
                     length > 0 && request->checkUrl[length - 1] == '/' ? "" : "/");
    /* Archives and patches are made in a scratch folder, as publishing would make them. */
    char scratch[PUBLISH_PATH_CAPACITY];
    if (!PUB_MakeScratchFolder("check", scratch, sizeof scratch)) return 1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        PUB_RemoveTree(scratch);
        PUB_Refuse("the HTTP library did not start\n");
        return 1;
    }

    UPD_Print("Comparing %s with %s%s:\n", baseUrl, request->releaseDir,
              request->checkFull ? " (sizes and SHA-256 digests)" : " (texts, and payload sizes)");
    CheckCounts counts;
    memset(&counts, 0, sizeof counts);
    counts.baseUrl = baseUrl;
    counts.checkFull = request->checkFull;
    counts.keyLine = keyLine;
    counts.scratch = scratch;
    static ReleaseManifest release;
    Workshop workshop = {scratch, 0};
    int compared = PUB_PlanFolder(request, &workshop, &release, CheckPlan, &counts);
    int byHash = 0;
    if (compared) CheckManifest(&counts, &release, &byHash);
    if (byHash) CheckByHash(&counts, request, &release);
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
