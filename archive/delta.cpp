/* delta.cpp: applies a patch (a zstd frame that refers to the old package as its prefix) with
 * the old package, the patch and the result all mapped from their files, and proves the result. */
#include "archive/delta.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

/* For ZSTD_d_stableOutBuffer, an experimental parameter: a library without it refuses it,
 * and the patch is then decoded in one call. */
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "catalogue/md5.h"
#include "catalogue/sigtext.h"
#include "platform/platform.h"

enum {
    SYSTEM_TEXT_CAPACITY = 256,
    FOLDER_CAPACITY = 4096, /* the folder of a result's path */
    /* A frame header: the magic number, the descriptor byte, then the window byte unless
     * the frame is a single segment (RFC 8878, 3.1.1.1). */
    FRAME_MAGIC_SIZE = 4,
    FRAME_DESCRIPTOR_AT = 4,
    WINDOW_DESCRIPTOR_AT = 5,
    SINGLE_SEGMENT_FLAG = 0x20,
    WINDOW_LOG_BASE = 10,
    /* Bytes of the patch handed to the decoder at a time, so that its output reaches the
     * digest in stretches of a few MiB (a block that only copies old bytes takes a few). */
    DECODE_SLICE = 256
};

static const unsigned char kFrameMagic[FRAME_MAGIC_SIZE] = {0x28, 0xB5, 0x2F, 0xFD};

/* Everything one application holds open, released together. */
struct PatchRun {
    MappedFile patch;    /* the patch file, read-only */
    MappedFile old;      /* the old package, read-only: the frame's prefix */
    MappedFile result;   /* the output file, writable, sized to the frame's content */
    ZSTD_DCtx *decoder;  /* NULL until created */
};

/* Writes a reason into reason[capacity] and returns 1, the result of every refusal. */
static int Refuse(char *reason, size_t capacity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static int Refuse(char *reason, size_t capacity, const char *format, ...)
{
    if (reason != NULL && capacity > 0) {
        va_list args;
        va_start(args, format);
        UPD_FormatStringV(reason, capacity > INT32_MAX ? INT32_MAX : (int)capacity, format,
                          args);
        va_end(args);
    }
    return 1;
}

static void Release(PatchRun *run)
{
    if (run->decoder != NULL) ZSTD_freeDCtx(run->decoder);
    run->decoder = NULL;
    UPD_UnmapFile(&run->result);
    UPD_UnmapFile(&run->old);
    UPD_UnmapFile(&run->patch);
}

/* The window the frame at the start of the patch asks for, in bytes: its window descriptor,
 * or its content size for a single segment. The caller checked the magic number. */
static unsigned long long FrameWindow(const MappedFile *patch, unsigned long long contentSize)
{
    if (patch->data[FRAME_DESCRIPTOR_AT] & SINGLE_SEGMENT_FLAG) return contentSize;
    unsigned descriptor = patch->data[WINDOW_DESCRIPTOR_AT];
    unsigned long long base = 1ULL << (WINDOW_LOG_BASE + (descriptor >> 3));
    return base + base / 8 * (descriptor & 7);
}

/* 1 when the window is more than any patch we make needs: such a frame is refused as the
 * streaming decoder would refuse it (one-shot decoding allocates no window to limit). */
static int WindowTooLarge(unsigned long long window, const char *patchPath, char *reason,
                          size_t capacity)
{
    if (window <= 1ULL << FS_PATCH_WINDOW_LOG_MAX) return 0;
    return Refuse(reason, capacity, "the patch %s asks for a window of %llu MiB, above the "
                  "%llu MiB allowed", patchPath, window >> 20,
                  (1ULL << FS_PATCH_WINDOW_LOG_MAX) >> 20);
}

/* Checks the patch's single frame before anything is read or written for it. 0 when it may
 * be applied, with the size of its result in *contentSize; else 1 with a reason. */
static int CheckFrame(const MappedFile *patch, const char *patchPath,
                      unsigned long long *contentSize, char *reason, size_t capacity)
{
    if (patch->size <= WINDOW_DESCRIPTOR_AT ||
        memcmp(patch->data, kFrameMagic, sizeof kFrameMagic) != 0)
        return Refuse(reason, capacity, "the patch %s is not a zstd frame", patchPath);
    /* Before the library reads the header, which it refuses alike for a window too large
     * and for a cut or damaged frame. */
    if (WindowTooLarge(FrameWindow(patch, 0), patchPath, reason, capacity)) return 1;
    size_t frameSize = ZSTD_findFrameCompressedSize(patch->data, (size_t)patch->size);
    if (ZSTD_isError(frameSize))
        return Refuse(reason, capacity, "the patch %s is cut short or damaged (%s)", patchPath,
                      ZSTD_getErrorName(frameSize));
    if ((long long)frameSize != patch->size)
        return Refuse(reason, capacity, "the patch %s holds %lld bytes after its frame",
                      patchPath, patch->size - (long long)frameSize);
    *contentSize = ZSTD_getFrameContentSize(patch->data, (size_t)patch->size);
    if (*contentSize == ZSTD_CONTENTSIZE_UNKNOWN || *contentSize == ZSTD_CONTENTSIZE_ERROR)
        return Refuse(reason, capacity, "the patch %s does not state the size of its result",
                      patchPath);
    if (*contentSize > (unsigned long long)INT64_MAX)
        return Refuse(reason, capacity, "the patch %s states an impossible size", patchPath);
    return WindowTooLarge(FrameWindow(patch, *contentSize), patchPath, reason, capacity);
}

long long FS_PatchResultLimit(long long oldSize) { return 2 * oldSize + FS_PATCH_ROOM; }

/* Checks the size the frame states for its result before anything is reserved for it: the
 * expected size when known, else no more than the old package allows. 0 when it may be
 * made, else 1 with a reason. */
static int CheckResultSize(unsigned long long contentSize, long long oldSize,
                           long long expectedSize, const char *patchPath, char *reason,
                           size_t capacity)
{
    if (expectedSize >= 0 && contentSize != (unsigned long long)expectedSize)
        return Refuse(reason, capacity, "the patch %s states a result of %llu bytes, not the "
                      "%lld expected", patchPath, contentSize, expectedSize);
    long long limit = FS_PatchResultLimit(oldSize);
    if (expectedSize < 0 && contentSize > (unsigned long long)limit)
        return Refuse(reason, capacity, "the patch %s states a result of %llu bytes, more than "
                      "the %lld a package of %lld bytes allows", patchPath, contentSize, limit,
                      oldSize);
    return 0;
}

/* Checks that the disk of outPath keeps FS_PATCH_ROOM free with contentSize bytes reserved
 * on it. 0 when it does, else 1 with a reason. */
static int CheckDiskSpace(const char *outPath, unsigned long long contentSize, char *reason,
                          size_t capacity)
{
    char folder[FOLDER_CAPACITY];
    if (strlen(outPath) >= sizeof folder)
        return Refuse(reason, capacity, "the path %s is too long", outPath);
    UPD_FormatString(folder, sizeof folder, "%s", outPath);
    char *slash = strrchr(folder, '/');
    char *backslash = strrchr(folder, '\\');
    if (backslash != NULL && (slash == NULL || backslash > slash)) slash = backslash;
    if (slash == NULL) UPD_FormatString(folder, sizeof folder, ".");
    else if (slash == folder) slash[1] = '\0';
    else *slash = '\0';
    long long available = UPD_FreeDiskSpace(folder);
    if (available < 0) {
        char system[SYSTEM_TEXT_CAPACITY];
        UPD_SystemErrorText(system, sizeof system);
        return Refuse(reason, capacity, "cannot tell the free space of %s: %s", folder, system);
    }
    if ((unsigned long long)available < FS_PATCH_ROOM ||
        (unsigned long long)available - FS_PATCH_ROOM < contentSize)
        return Refuse(reason, capacity, "not enough disk space");
    return 0;
}

/* The result's digest, compared with expected: streamed, the one the stream digest computed
 * while the result was decoded (16 or 32 bytes), else NULL and the result is read for it.
 * 0 when equal, else 1. */
static int CheckResult(const MappedFile *result, const ExpectedDigest *expected,
                       const unsigned char *streamed, char *reason, size_t capacity)
{
    if (expected->algorithm != DIGEST_MD5) {
        int same = streamed != NULL
                       ? memcmp(streamed, expected->bytes, sizeof expected->bytes) == 0
                       : UPD_BytesMatchExpected(result->data, (size_t)result->size, expected);
        if (same) return 0;
        return Refuse(reason, capacity, "the result does not match its signature");
    }
    unsigned char digest[UPD_DIGEST_SIZE];
    if (streamed != NULL) {
        memcpy(digest, streamed, sizeof digest);
    } else {
        MD5Context context;
        MD5Init(&context);
        MD5Update(&context, result->data, (size_t)result->size);
        MD5Final(digest, &context);
    }
    if (memcmp(digest, expected->bytes, UPD_DIGEST_SIZE) == 0) return 0;
    char got[2 * UPD_DIGEST_SIZE + 1], wanted[2 * UPD_DIGEST_SIZE + 1];
    UPD_DigestToText(digest, got);
    UPD_DigestToText(expected->bytes, wanted);
    return Refuse(reason, capacity, "the result does not match its signature (MD5 %s, not %s)",
                  got, wanted);
}

/* Decodes the patch straight into the mapped result, a slice of the patch at a time, and
 * tells the stream digest how far the result is written; it hashes the result in place on
 * its own thread while the next stretch is decoded: the result is proven when its last byte
 * is written instead of being read once more. The digest goes into streamed (room for 32
 * bytes). Returns the bytes decoded or a zstd error code; 0 with *streaming 0 when the
 * decoder cannot write into the result in place (the caller then decodes in one call). */
static size_t DecodeWhileHashing(PatchRun *run, unsigned long long contentSize,
                                 DigestAlgorithm algorithm, unsigned char *streamed,
                                 int *streaming)
{
    *streaming = 0;
    if (contentSize == 0 ||
        ZSTD_isError(ZSTD_DCtx_setParameter(run->decoder, ZSTD_d_stableOutBuffer, 1)))
        return 0;
    *streaming = 1;
    ZSTD_outBuffer out = {run->result.data, (size_t)contentSize, 0};
    ZSTD_inBuffer in = {run->patch.data, 0, 0};
    size_t patchSize = (size_t)run->patch.size;
    size_t hinted = 1;
    UPD_StreamDigestStartInPlace(algorithm, run->result.data);
    /* Each call decodes all it is given (the output has room for the whole result): once
     * the whole patch is given, the frame has ended or the bytes made fall short. */
    while (hinted != 0 && in.size < patchSize) {
        in.size = patchSize - in.size > DECODE_SLICE ? in.size + DECODE_SLICE : patchSize;
        hinted = ZSTD_decompressStream(run->decoder, &out, &in);
        if (ZSTD_isError(hinted)) {
            UPD_StreamDigestFinish(NULL);
            return hinted;
        }
        UPD_StreamDigestReach(out.pos);
    }
    UPD_StreamDigestFinish(streamed);
    return out.pos;
}

/* The steps of FS_ApplyPatch on an open run; the caller releases it. */
static int Apply(PatchRun *run, const char *oldPath, const char *patchPath,
                 const char *outPath, const ExpectedDigest *expected, long long expectedSize,
                 char *reason, size_t capacity)
{
    char system[SYSTEM_TEXT_CAPACITY];
    if (!UPD_MapFileRead(patchPath, &run->patch)) {
        UPD_SystemErrorText(system, sizeof system);
        return Refuse(reason, capacity, "cannot read the patch %s: %s", patchPath, system);
    }
    unsigned long long contentSize = 0;
    if (CheckFrame(&run->patch, patchPath, &contentSize, reason, capacity) != 0) return 1;

    if (!UPD_MapFileRead(oldPath, &run->old)) {
        UPD_SystemErrorText(system, sizeof system);
        return Refuse(reason, capacity, "cannot read the package %s: %s", oldPath, system);
    }
    if (CheckResultSize(contentSize, run->old.size, expectedSize, patchPath, reason,
                        capacity) != 0 ||
        CheckDiskSpace(outPath, contentSize, reason, capacity) != 0)
        return 1;
    if (!UPD_MapFileWrite(outPath, (long long)contentSize, &run->result)) {
        UPD_SystemErrorText(system, sizeof system);
        return Refuse(reason, capacity, "cannot make %s of %llu bytes: %s", outPath,
                      contentSize, system);
    }

    /* One call, straight into the mapped result: the output serves as the frame's history
     * and the mapped old package as its prefix, so no window buffer is allocated. */
    run->decoder = ZSTD_createDCtx();
    if (run->decoder == NULL) return Refuse(reason, capacity, "out of memory for the patch");
    size_t set = ZSTD_DCtx_setParameter(run->decoder, ZSTD_d_windowLogMax,
                                        FS_PATCH_WINDOW_LOG_MAX);
    if (!ZSTD_isError(set)) set = ZSTD_DCtx_refPrefix(run->decoder, run->old.data,
                                                      (size_t)run->old.size);
    unsigned char none = 0; /* an empty result still needs a place to point at */
    unsigned char streamed[sizeof expected->bytes];
    int streaming = 0;
    size_t made = set;
    if (!ZSTD_isError(set))
        made = DecodeWhileHashing(run, contentSize, expected->algorithm, streamed, &streaming);
    if (!ZSTD_isError(set) && !streaming)
        made = ZSTD_decompressDCtx(run->decoder,
                                   run->result.data != NULL ? run->result.data : &none,
                                   (size_t)contentSize, run->patch.data,
                                   (size_t)run->patch.size);
    if (ZSTD_isError(made))
        return Refuse(reason, capacity, "the patch %s does not apply to %s (%s)", patchPath,
                      oldPath, ZSTD_getErrorName(made));
    if (made != contentSize)
        return Refuse(reason, capacity, "the patch %s gave %llu bytes, not the %llu it states",
                      patchPath, (unsigned long long)made, contentSize);

    if (CheckResult(&run->result, expected, streaming ? streamed : NULL, reason, capacity) != 0)
        return 1;
    if (!UPD_FlushMappedFile(&run->result)) {
        UPD_SystemErrorText(system, sizeof system);
        return Refuse(reason, capacity, "cannot write %s to the disk: %s", outPath, system);
    }
    return 0;
}

int FS_ApplyPatch(const char *oldPath, const char *patchPath, const char *outPath,
                  const char *digest, long long expectedSize, char *reason, size_t capacity)
{
    if (reason != NULL && capacity > 0) reason[0] = '\0';
    ExpectedDigest expected;
    if (digest == NULL || strlen(digest) != 2 * UPD_DIGEST_SIZE ||
        !UPD_ExpectMd5Text(digest, &expected))
        return Refuse(reason, capacity, "the expected MD5 \"%s\" is not 32 hexadecimal digits",
                      digest != NULL ? digest : "");
    return FS_ApplyProvenPatch(oldPath, patchPath, outPath, &expected, expectedSize, reason,
                               capacity);
}

int FS_ApplyProvenPatch(const char *oldPath, const char *patchPath, const char *outPath,
                        const ExpectedDigest *expected, long long expectedSize, char *reason,
                        size_t capacity)
{
    if (reason != NULL && capacity > 0) reason[0] = '\0';
    if (expected == NULL) return Refuse(reason, capacity, "no digest for the result");
    if (strcmp(oldPath, outPath) == 0 || UPD_IsSameFile(oldPath, outPath))
        return Refuse(reason, capacity, "the patched file %s would overwrite the package %s",
                      outPath, oldPath);
    PatchRun run;
    memset(&run, 0, sizeof run);
    int result = Apply(&run, oldPath, patchPath, outPath, expected, expectedSize, reason,
                       capacity);
    Release(&run);
    return result;
}
