/* release.cpp: settles the run's road before the first item: the signed release manifest,
 * verified against the publisher's keys, its expiry and what this game folder already saw. */
#include "run/release.h"

#include <string.h>
#include <time.h>

#include "base/console.h"
#include "base/outcome.h"
#include "base/settings.h"
#include "platform/platform.h"
#include "transfer/hosts.h"
#include "transfer/http.h"
#include "transfer/runstate.h"
#include "transfer/verify.h"

enum {
    /* A manifest's signature: a minisign text of four short lines. */
    MANIFEST_SIGNATURE_CAPACITY = 1024
};

static ReleaseManifest manifest;  /* the verified manifest; valid when onManifestRoad */
static int onManifestRoad;        /* 1 once the manifest was verified and recorded */
/* The manifest's bytes as fetched: one more than the limit, so that a longer text shows. */
static char manifestText[UPD_MANIFEST_LIMIT + 1];

const ReleaseManifest *UPD_RunManifest(void) { return onManifestRoad ? &manifest : NULL; }

static const char kNotSigned[] =
    "Error: the release manifest is not signed by this updater's publisher; nothing was "
    "updated.\n";

/* Prints the refusal text (a whole line) and returns 0, the result of a refused run. */
static int Refuse(const char *line)
{
    UPD_Print("%s", line);
    UPD_NoteCause(CAUSE_RELEASE_REFUSED, 0, 0, NULL);
    return 0;
}

/* What became of a fetch that did not bring the manifest, when one is required (it was seen
 * here before, or the build demands it). */
static int RefuseMissing(const TextOutcome *outcome)
{
    if (outcome->status == 404 || outcome->status == 410)
        return Refuse("Error: the update server no longer offers a signed release manifest; "
                      "nothing was updated.\n");
    /* The fetch's own failure line: its status, or why an answer with a good one failed. */
    if (outcome->failure != NULL) UPD_Print("Error: HTTP Download Failed: %s.\n", outcome->failure);
    else UPD_Print("Error: HTTP Download Failed: %ld.\n", outcome->status);
    /* The fetch noted why it failed (no answer, an error status): that is what to say. */
    UPD_Print("Error: no signed release manifest could be fetched; nothing was updated.\n");
    return 0;
}

/* Fetches the manifest at address into manifestText, with fresh set past every cache on the
 * way; outcome tells how the fetch ended. 1 when it arrived. */
static int FetchManifest(const char *address, int fresh, TextOutcome *outcome)
{
    memset(manifestText, 0, sizeof manifestText);
    if (fresh) CURL_HTTP_StartFreshTextFetch(address, manifestText, sizeof manifestText);
    else CURL_HTTP_StartBoundedTextFetch(address, manifestText, sizeof manifestText);
    int fetched = CURL_HTTP_WaitForTransfer() != TRANSFER_FAILED;
    CURL_HTTP_LastTextOutcome(outcome);
    return fetched;
}

/* Fetches the manifest's signature (with fresh set past every cache on the way) and verifies
 * the length bytes of the manifest with it: signed by a trusted key, for a file named as the
 * manifest. 1 when it holds. */
static int SignatureHolds(const char *address, size_t length, int fresh)
{
    char signatureAddress[UPD_ADDRESS_CAPACITY];
    char signature[MANIFEST_SIGNATURE_CAPACITY];
    UPD_FormatString(signatureAddress, sizeof signatureAddress, "%s.minisig", address);
    memset(signature, 0, sizeof signature);
    if (fresh) CURL_HTTP_StartFreshTextFetch(signatureAddress, signature, sizeof signature);
    else CURL_HTTP_StartBoundedTextFetch(signatureAddress, signature, sizeof signature);
    if (CURL_HTTP_WaitForTransfer() == TRANSFER_FAILED) return 0;
    char reason[UPD_REASON_CAPACITY];
    if (!UPD_VerifySignatureOfBytes(manifestText, length, signature, UPD_PUBLISHER_KEY, reason,
                                    sizeof reason)) {
        UPD_DebugPrint("[I] Release manifest: %s\n", reason);
        return 0;
    }
    /* A signature made for another file (an installer's) proves nothing about this one. */
    return UPD_SignatureNamesFile(signature, UPD_MANIFEST_NAME);
}

/* The SHA-256 of the manifest's length bytes into sha256. 1 when the system could hash. */
static int HashManifest(size_t length, unsigned char *sha256)
{
    UPD_Sha256 *hash = UPD_Sha256Begin();
    if (hash == NULL) return 0;
    UPD_Sha256Add(hash, manifestText, length);
    UPD_Sha256End(hash, sha256);
    return 1;
}

int UPD_SettleRelease(void)
{
    onManifestRoad = 0;
    if (UPD_PUBLISHER_KEY[0] == '\0') return 1;
    long long seen = 0;
    unsigned char seenSha256[UPD_SHA256_SIZE] = {0};
    /* A state that cannot be read (not something a server can bring about) counts as one
     * that holds no release; the installers' check refuses to run anything meanwhile. */
    if (!UPD_StateRelease(&seen, seenSha256)) seen = 0;
    int required = UPD_REQUIRE_MANIFEST || seen > 0;

    char address[UPD_ADDRESS_CAPACITY];
    UPD_ServerAddress(address, UPD_MANIFEST_NAME);
    TextOutcome outcome;
    int fetched = FetchManifest(address, 0, &outcome);
    /* An answer too long to be a manifest is a manifest refused, not one missing. */
    if (outcome.tooLong) return Refuse(kNotSigned);
    if (!fetched) return required ? RefuseMissing(&outcome) : 1;

    size_t length = (size_t)outcome.length;
    if (!SignatureHolds(address, length, 0)) {
        /* A cache, or an upload under way, can pair the manifest with the other release's
         * signature for a moment: the pair is fetched once more past every cache before the
         * manifest is refused. */
        if (!FetchManifest(address, 1, &outcome) || outcome.tooLong) return Refuse(kNotSigned);
        length = (size_t)outcome.length;
        if (!SignatureHolds(address, length, 1)) return Refuse(kNotSigned);
    }
    if (!UPD_ParseManifest(manifestText, length, &manifest)) return Refuse(kNotSigned);
    if ((long long)time(NULL) >= manifest.expires) {
        char line[128];
        UPD_FormatString(line, sizeof line,
                         "Error: the release manifest expired at %s; nothing was updated.\n",
                         manifest.expiresText);
        return Refuse(line);
    }
    unsigned char sha256[UPD_SHA256_SIZE];
    if (!HashManifest(length, sha256)) return Refuse(kNotSigned);
    char line[192];
    if (manifest.release < seen) {
        UPD_FormatString(line, sizeof line,
                         "Error: the update server offers release %lld, older than release "
                         "%lld already seen here; nothing was updated.\n",
                         manifest.release, seen);
        return Refuse(line);
    }
    if (manifest.release == seen && memcmp(sha256, seenSha256, sizeof sha256) != 0) {
        UPD_FormatString(line, sizeof line,
                         "Error: the update server offers release %lld with contents other "
                         "than those already seen for it; nothing was updated.\n",
                         manifest.release);
        return Refuse(line);
    }
    if (manifest.release > seen && !UPD_StateRecordRelease(manifest.release, sha256)) {
        /* Without the record a later run could be taken back; the updates themselves are
         * still proven against the manifest. */
        UPD_Print("Error: could not record release %lld in %s\n", manifest.release,
                  UPD_STATE_FILE);
        UPD_PrintSystemError();
    }
    onManifestRoad = 1;
    /* Only now may other hosts serve this run: what they send is held to the manifest. */
    for (int i = 0; i < manifest.mirrorCount; i++) CURL_HTTP_AddMirror(manifest.mirrors[i]);
    return 1;
}
