/* delta.h: turns an old package into its new version with a patch (a zstd frame that refers
 * to the old package's bytes), within bounded private memory, and proves the result. */
#ifndef QV_DELTA_H
#define QV_DELTA_H

#include "catalogue/digest.h"

#include <stddef.h>

enum {
    /* Largest window a patch may ask for, as a power of two: 2 GiB, enough to reach back
     * over a package of 1 GiB into its old version of 1 GiB. */
    FS_PATCH_WINDOW_LOG_MAX = 31,
    /* Room for a refusal's reason: paths and a library message. */
    FS_PATCH_REASON_CAPACITY = 512
};

/* What a patch's result may take: with no expected size, at most twice the old package and
 * this much more; and on the disk, a result is never made when it would leave less than this
 * much free. */
#define FS_PATCH_ROOM (64LL * 1024 * 1024)

/* The largest result a patch of a package of oldSize bytes may state when its size is not
 * known beforehand: twice the package and FS_PATCH_ROOM. */
long long FS_PatchResultLimit(long long oldSize);

/* Applies the zstd patch file patchPath (a frame made with oldPath's bytes as its prefix) and
 * writes the result to outPath (created or truncated; the caller renames it or removes it).
 * Returns 0 when the result's MD5 equals digest (32 hex digits, either case); otherwise 1 and a
 * one-line reason (no "Error: " prefix, no newline) in reason[capacity]; outPath may remain.
 * oldPath is only read; outPath naming the same file is refused. The result is synced.
 * Before anything is reserved for the result, the size the frame states must be expectedSize
 * (-1 = not known: at most FS_PatchResultLimit of the old package's size), and the disk of
 * outPath must keep FS_PATCH_ROOM free once it is reserved ("not enough disk space"). */
int FS_ApplyPatch(const char *oldPath, const char *patchPath, const char *outPath,
                  const char *digest, long long expectedSize, char *reason, size_t capacity);

/* As FS_ApplyPatch, with the result's digest given as expected (MD5 or SHA-256). */
int FS_ApplyProvenPatch(const char *oldPath, const char *patchPath, const char *outPath,
                        const ExpectedDigest *expected, long long expectedSize, char *reason,
                        size_t capacity);

#endif
