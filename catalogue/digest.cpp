/* digest.cpp: the MD5 digests of the updater's files: an item's local copy, read in 16 KiB
 * pieces (a copy that cannot be opened is "missing"), and bytes hashed as they are written. */
#include "catalogue/digest.h"

#include <assert.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "catalogue/digestcache.h"
#include "catalogue/manifest.h"
#include "catalogue/md5.h"
#include "catalogue/sigtext.h"
#include "platform/platform.h"

enum { DIGEST_READ_SIZE = 16384 };

/* 1 when digests kept by earlier runs may stand for reading a file: not under -force, -verify
 * or -showfile, which ask for every byte to be read again. */
static int TrustsDigestCache(void)
{
    return !upd_options.force && !upd_options.verify && !upd_options.showFile;
}

int UPD_DigestLocalFile(UpdateItem *item)
{
    /* The moment and the facts are taken before the file is opened: a write after them then
     * leaves facts other than those kept with the digest (see digestcache.cpp). */
    long long began = UPD_WallClockNanoseconds();
    FileFacts facts;
    int known = UPD_FileFacts(item->localPath, &facts);
    if (known && TrustsDigestCache() &&
        UPD_CachedDigest(item->localPath, &facts, CACHED_MD5, item->localDigest))
        return 1;
    FILE *file = UPD_OpenFile(item->localPath, "rb");
    if (file == NULL) return 0;
    /* The stream's own buffer would only add a copy: every read is a whole 16 KiB. */
    setvbuf(file, NULL, _IONBF, 0);

    unsigned char buffer[DIGEST_READ_SIZE];
    MD5Context context;
    MD5Init(&context);
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) MD5Update(&context, buffer, got);
    fclose(file);

    unsigned char digest[UPD_DIGEST_SIZE];
    MD5Final(digest, &context);
    if (known) {
        UPD_KeepDigest(item->localPath, &facts, began, CACHED_MD5, digest);
        UPD_SaveDigestCache();
    }
    for (int i = 0; i < UPD_DIGEST_SIZE; i++) {
        item->localDigest[i] = digest[i];
        if (upd_options.showFile) UPD_Print("%02x", digest[i]);
    }
    if (upd_options.showFile) {
        UPD_Print("  %s", item->localPath);
        UPD_Print("\n");
    }
    return 1;
}

/* ---- The running digest of a stream ---------------------------------------------------
 *
 * One producer (the transfer's write function, or extraction) and one consumer (the digest
 * thread) share a ring of bytes. The producer copies into the ring and publishes how many
 * bytes it wrote; the consumer hashes what is published and publishes how many it took. Each
 * counter is written by one side only, so two atomics and no lock suffice. Either side that
 * must wait (ring full, ring empty) sleeps a millisecond: the digest keeps up with a download
 * on average, and the ring absorbs the bursts. */

enum {
    STREAM_RING_SIZE = 2 * 1024 * 1024, /* bytes the digest may fall behind */
    STREAM_WAIT_MS = 1
};

struct StreamDigest {
    unsigned char ring[STREAM_RING_SIZE];
    std::atomic<uint64_t> written;  /* bytes the producer has put in the ring, all told */
    std::atomic<uint64_t> hashed;   /* bytes the consumer has taken, all told */
    std::atomic<int> ending;        /* 1 once the producer has handed over its last byte */
    DigestAlgorithm algorithm;      /* which of the two contexts is in use */
    MD5Context context;             /* DIGEST_MD5: the consumer's, read after the join */
    UPD_Sha256 *sha256;             /* DIGEST_SHA256: likewise; NULL = the system refused */
    void *thread;                   /* the consumer; NULL = digest inline, or none running */
    int running;                    /* 1 between UPD_StreamDigestStart and Finish */
    const unsigned char *inPlace;   /* the bytes themselves, hashed where they lie instead of
                                       from the ring; NULL = the ring */
};

static StreamDigest stream;

/* Adds bytes to the stream's digest, whichever it is. */
static void HashBytes(const void *bytes, size_t length)
{
    if (stream.algorithm == DIGEST_MD5) MD5Update(&stream.context, bytes, length);
    else UPD_Sha256Add(stream.sha256, bytes, length);
}

/* The consumer: hashes published bytes until the producer has ended and all are taken. */
static void DigestBehind(void *unused)
{
    (void)unused;
    for (;;) {
        uint64_t available = stream.written.load(std::memory_order_acquire);
        uint64_t taken = stream.hashed.load(std::memory_order_relaxed);
        if (available == taken) {
            if (stream.ending.load(std::memory_order_acquire) &&
                stream.written.load(std::memory_order_acquire) == taken)
                return;
            UPD_Sleep(STREAM_WAIT_MS);
            continue;
        }
        size_t length = (size_t)(available - taken);
        if (stream.inPlace != NULL) {
            HashBytes(stream.inPlace + taken, length);
        } else {
            size_t offset = (size_t)(taken % STREAM_RING_SIZE);
            if (length > STREAM_RING_SIZE - offset) length = STREAM_RING_SIZE - offset;
            HashBytes(stream.ring + offset, length);
        }
        stream.hashed.store(taken + length, std::memory_order_release);
    }
}

void UPD_StreamDigestStartInPlace(DigestAlgorithm algorithm, const unsigned char *base)
{
    UPD_StreamDigestStart(algorithm);
    stream.inPlace = base;
}

void UPD_StreamDigestReach(uint64_t length)
{
    assert(stream.running && stream.inPlace != NULL);
    if (stream.thread != NULL) {
        stream.written.store(length, std::memory_order_release);
        return;
    }
    uint64_t taken = stream.written.load(std::memory_order_relaxed);
    HashBytes(stream.inPlace + taken, (size_t)(length - taken));
    stream.written.store(length, std::memory_order_relaxed);
}

void UPD_StreamDigestStart(DigestAlgorithm algorithm)
{
    if (stream.running) UPD_StreamDigestFinish(NULL);
    stream.inPlace = NULL;
    stream.algorithm = algorithm;
    if (algorithm == DIGEST_MD5) MD5Init(&stream.context);
    else stream.sha256 = UPD_Sha256Begin();
    stream.written.store(0);
    stream.hashed.store(0);
    stream.ending.store(0);
    stream.running = 1;
    stream.thread = UPD_StartThread(DigestBehind, NULL);
}

void UPD_StreamDigestFeed(const void *bytes, size_t length)
{
    assert(stream.running && stream.inPlace == NULL);
    if (stream.thread == NULL) {
        HashBytes(bytes, length);
        return;
    }
    const unsigned char *from = (const unsigned char *)bytes;
    uint64_t written = stream.written.load(std::memory_order_relaxed);
    while (length > 0) {
        uint64_t hashed = stream.hashed.load(std::memory_order_acquire);
        uint64_t room = STREAM_RING_SIZE - (written - hashed);
        if (room == 0) {
            UPD_Sleep(STREAM_WAIT_MS);
            continue;
        }
        size_t offset = (size_t)(written % STREAM_RING_SIZE);
        size_t piece = length;
        if (piece > room) piece = (size_t)room;
        if (piece > STREAM_RING_SIZE - offset) piece = STREAM_RING_SIZE - offset;
        memcpy(stream.ring + offset, from, piece);
        written += piece;
        stream.written.store(written, std::memory_order_release);
        from += piece;
        length -= piece;
    }
}

void UPD_StreamDigestFinish(unsigned char *digest)
{
    if (!stream.running) return;
    if (stream.thread != NULL) {
        stream.ending.store(1, std::memory_order_release);
        UPD_JoinThread(stream.thread);
        stream.thread = NULL;
    }
    if (stream.algorithm == DIGEST_MD5) {
        unsigned char result[UPD_DIGEST_SIZE];
        MD5Final(result, &stream.context);
        if (digest != NULL) memcpy(digest, result, sizeof result);
    } else {
        unsigned char result[UPD_SHA256_SIZE] = {0};
        UPD_Sha256End(stream.sha256, stream.sha256 != NULL ? result : NULL);
        stream.sha256 = NULL;
        if (digest != NULL) memcpy(digest, result, sizeof result);
    }
    stream.running = 0;
}

int UPD_ExpectMd5Text(const char *digestText, ExpectedDigest *expected)
{
    memset(expected, 0, sizeof *expected);
    expected->algorithm = DIGEST_MD5;
    return digestText != NULL && UPD_ParseDigestText(digestText, expected->bytes);
}

void UPD_ExpectSha256(const unsigned char *sha256, ExpectedDigest *expected)
{
    expected->algorithm = DIGEST_SHA256;
    memcpy(expected->bytes, sha256, UPD_SHA256_SIZE);
}

/* The digest's length in bytes for its algorithm. */
static size_t DigestLength(DigestAlgorithm algorithm)
{
    return algorithm == DIGEST_MD5 ? (size_t)UPD_DIGEST_SIZE : (size_t)UPD_SHA256_SIZE;
}

/* 1 when the finished digest got (of algorithm) is expected's; a SHA-256 of all zeros is the
 * mark of a hash the system could not make, which matches nothing. */
static int SameDigest(const unsigned char *got, DigestAlgorithm algorithm,
                      const ExpectedDigest *expected)
{
    static const unsigned char zero[UPD_SHA256_SIZE] = {0};
    size_t length = DigestLength(algorithm);
    if (expected == NULL || expected->algorithm != algorithm) return 0;
    if (algorithm == DIGEST_SHA256 && memcmp(got, zero, length) == 0) return 0;
    return memcmp(got, expected->bytes, length) == 0;
}

int UPD_StreamDigestMatchesExpected(const ExpectedDigest *expected)
{
    unsigned char received[UPD_SHA256_SIZE];
    int running = stream.running;
    DigestAlgorithm algorithm = stream.algorithm;
    UPD_StreamDigestFinish(received);
    return running && SameDigest(received, algorithm, expected);
}

int UPD_BytesMatchExpected(const void *data, size_t length, const ExpectedDigest *expected)
{
    unsigned char got[UPD_SHA256_SIZE] = {0};
    if (expected == NULL) return 0;
    if (expected->algorithm == DIGEST_MD5) {
        MD5Context context;
        MD5Init(&context);
        MD5Update(&context, data, length);
        MD5Final(got, &context);
    } else {
        UPD_Sha256 *hash = UPD_Sha256Begin();
        if (hash == NULL) return 0;
        UPD_Sha256Add(hash, data, length);
        UPD_Sha256End(hash, got);
    }
    return SameDigest(got, expected->algorithm, expected);
}

int UPD_Sha256File(const char *path, unsigned char *sha256)
{
    FILE *file = UPD_OpenFile(path, "rb");
    if (file == NULL) return 0;
    setvbuf(file, NULL, _IONBF, 0);
    UPD_Sha256 *hash = UPD_Sha256Begin();
    if (hash == NULL) {
        fclose(file);
        return 0;
    }
    unsigned char buffer[4 * DIGEST_READ_SIZE];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) UPD_Sha256Add(hash, buffer, got);
    int failed = ferror(file);
    fclose(file);
    UPD_Sha256End(hash, sha256);
    return !failed;
}

/* ---- Several files on two threads ------------------------------------------------------ */

enum { HASH_BATCH = 64 /* files ordered by size at a time */ };

/* The files both threads take from, largest first. */
struct HashBatch {
    const char *const *paths;
    unsigned char (*sha256)[UPD_SHA256_SIZE];
    int *read;
    int order[HASH_BATCH];  /* indexes into paths, largest file first */
    int count;              /* entries of order in use */
    std::atomic<int> next;  /* the entry of order to take next */
};

/* Takes and hashes files of the batch until none are left; run by both threads. */
static void HashTakenFiles(void *argument)
{
    HashBatch *batch = (HashBatch *)argument;
    for (;;) {
        int at = batch->next.fetch_add(1);
        if (at >= batch->count) return;
        int i = batch->order[at];
        batch->read[i] = UPD_Sha256File(batch->paths[i], batch->sha256[i]);
        if (!batch->read[i]) memset(batch->sha256[i], 0, UPD_SHA256_SIZE);
    }
}

int UPD_Sha256Files(const char *const *paths, const long long *sizes, int count,
                    unsigned char (*sha256)[32], int *read)
{
    int hashed = 0;
    for (int first = 0; first < count; first += HASH_BATCH) {
        HashBatch batch;
        batch.paths = paths;
        batch.sha256 = sha256;
        batch.read = read;
        batch.count = count - first < HASH_BATCH ? count - first : HASH_BATCH;
        batch.next.store(0);
        /* Largest first, ties in the order given. */
        for (int n = 0; n < batch.count; n++) {
            int i = first + n, at = n;
            for (; at > 0 && sizes != NULL && sizes[batch.order[at - 1]] < sizes[i]; at--)
                batch.order[at] = batch.order[at - 1];
            batch.order[at] = i;
        }
        void *helper = batch.count > 1 ? UPD_StartThread(HashTakenFiles, &batch) : NULL;
        HashTakenFiles(&batch);
        if (helper != NULL) UPD_JoinThread(helper);
        for (int n = 0; n < batch.count; n++) hashed += read[first + n];
    }
    return hashed;
}

int UPD_Sha256FilesCached(const char *const *paths, const long long *sizes, int count,
                          unsigned char (*sha256)[32], int *read)
{
    int hashed = 0;
    for (int first = 0; first < count; first += HASH_BATCH) {
        int batch = count - first < HASH_BATCH ? count - first : HASH_BATCH;
        long long began = UPD_WallClockNanoseconds();
        FileFacts facts[HASH_BATCH];
        int known[HASH_BATCH];
        /* The files the cache cannot answer for, hashed together on two threads. */
        const char *pendingPaths[HASH_BATCH];
        long long pendingSizes[HASH_BATCH];
        int pending[HASH_BATCH], waiting = 0;
        for (int n = 0; n < batch; n++) {
            int i = first + n;
            known[n] = UPD_FileFacts(paths[i], &facts[n]);
            if (known[n] && TrustsDigestCache() &&
                UPD_CachedDigest(paths[i], &facts[n], CACHED_SHA256, sha256[i])) {
                read[i] = 1;
                hashed++;
                continue;
            }
            pendingPaths[waiting] = paths[i];
            pendingSizes[waiting] = sizes != NULL ? sizes[i] : 0;
            pending[waiting++] = n;
        }
        unsigned char got[HASH_BATCH][UPD_SHA256_SIZE];
        int gotRead[HASH_BATCH];
        hashed += UPD_Sha256Files(pendingPaths, sizes != NULL ? pendingSizes : NULL, waiting,
                                  got, gotRead);
        for (int k = 0; k < waiting; k++) {
            int n = pending[k], i = first + n;
            read[i] = gotRead[k];
            memcpy(sha256[i], got[k], UPD_SHA256_SIZE);
            if (gotRead[k] && known[n])
                UPD_KeepDigest(paths[i], &facts[n], began, CACHED_SHA256, got[k]);
        }
        if (waiting > 0) UPD_SaveDigestCache();
    }
    return hashed;
}
