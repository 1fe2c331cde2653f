/* digestcache.h: the digests of local files computed by earlier runs (.qv_upd_digests), each
 * kept with the system's facts of its file, so that a file unchanged since is not read again. */
#ifndef QV_DIGESTCACHE_H
#define QV_DIGESTCACHE_H

#include "platform/platform.h"

/* The cache's file name, in the game folder beside the run state. */
extern const char UPD_DIGEST_CACHE_FILE[];

/* The digests an entry may hold. */
enum CachedDigestKind {
    CACHED_MD5 = 0,   /* 16 bytes: the signature texts' digest */
    CACHED_SHA256 = 1 /* 32 bytes: the release manifest's */
};

/* ns a file's times must lie before the moment its hashing began for its entry to be trusted:
 * 2 s, the coarsest file time in use (FAT keeps times in 2 s steps) and far above a clock
 * tick. */
static const long long UPD_RACY_MARGIN_NS = 2000000000LL;

/* Copies into digest (16 or 32 bytes by kind) the digest of kind kept for path, and returns
 * 1, when the cache holds one taken while the file had exactly facts and the entry is not
 * racy: the file's modified and changed times both lie more than UPD_RACY_MARGIN_NS before
 * the hashing began. Else 0, digest untouched. The cache file is read at the first call. */
int UPD_CachedDigest(const char *path, const FileFacts *facts, CachedDigestKind kind,
                     unsigned char *digest);

/* Keeps digest of kind for path, read while the file had facts, its hashing begun at
 * hashedAt (ns since 1970, UPD_WallClockNanoseconds): an entry of the same facts keeps its
 * other digest and the earlier of the two moments, one of other facts is replaced whole. A path that is empty, holds a blank or
 * does not fit is not kept. Written to the cache file by UPD_SaveDigestCache. */
void UPD_KeepDigest(const char *path, const FileFacts *facts, long long hashedAt,
                    CachedDigestKind kind, const unsigned char *digest);

/* Writes the cache file when something was kept since it was read (or it could not be
 * trusted), through a temporary file and a rename. 1 when written or nothing was due; 0 when
 * it could not be written (the run goes on: the next one hashes again). */
int UPD_SaveDigestCache(void);

/* Drops what was read of the cache file, so that the next lookup reads it again. */
void UPD_ForgetDigestCache(void);

#endif
