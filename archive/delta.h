/* delta.h: turns an old package into its new version with a patch (a zstd frame that refers
 * to the old package's bytes), within bounded private memory, and proves the result. */
#ifndef QV_DELTA_H
#define QV_DELTA_H

#include <stddef.h>

enum {
    /* Largest window a patch may ask for, as a power of two: 2 GiB, enough to reach back
     * over a package of 1 GiB into its old version of 1 GiB. */
    FS_PATCH_WINDOW_LOG_MAX = 31,
    /* Room for a refusal's reason: paths and a library message. */
    FS_PATCH_REASON_CAPACITY = 512
};

/* Applies the zstd patch file patchPath (a frame made with oldPath's bytes as its prefix) and
 * writes the result to outPath (created or truncated; the caller renames it or removes it).
 * Returns 0 when the result's MD5 equals digest (32 hex digits, either case); otherwise 1 and a
 * one-line reason (no "Error: " prefix, no newline) in reason[capacity]; outPath may remain.
 * oldPath is only read; outPath naming the same file is refused. The result is synced. */
int FS_ApplyPatch(const char *oldPath, const char *patchPath, const char *outPath,
                  const char *digest, char *reason, size_t capacity);

#endif
