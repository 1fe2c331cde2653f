/* digest.h: digests of the updater's files: the MD5 and SHA-256 of local copies, read in one
 * pass (several on two threads), and the digest of bytes as they are written, computed on a
 * second thread. */
#ifndef QV_DIGEST_H
#define QV_DIGEST_H

#include <stddef.h>
#include <stdint.h>

struct UpdateItem;

/* Digests item->localPath in one streaming pass into item->localDigest and, under
 * -showfile, prints "<32 hex>  <path>\n". Returns 1 when read, 0 when it could not be opened
 * (the item is missing; nothing printed, the digest left as it was). A file whose MD5 the
 * digest cache holds for its facts as they are now is not read (unless -force, -verify or
 * -showfile asks for every byte); one read is kept in the cache, written before return. */
int UPD_DigestLocalFile(UpdateItem *item);

/* What a running digest computes. */
enum DigestAlgorithm {
    DIGEST_MD5 = 0,   /* 16 bytes: the signature texts' digest */
    DIGEST_SHA256 = 1 /* 32 bytes: the release manifest's */
};

/* A digest that bytes must hash to, with the algorithm that makes it. */
struct ExpectedDigest {
    DigestAlgorithm algorithm;
    unsigned char bytes[32]; /* DIGEST_MD5: the first 16 count */
};

/* Reads a signature text's MD5 (its first 32 characters) into expected. 1 when it is one. */
int UPD_ExpectMd5Text(const char *digestText, ExpectedDigest *expected);

/* Sets expected to the SHA-256 sha256 (32 bytes). */
void UPD_ExpectSha256(const unsigned char *sha256, ExpectedDigest *expected);

/* Starts the running digest of a stream of bytes (one at a time in the process) with
 * algorithm. The bytes are hashed behind the caller on a second thread, or at once when none
 * can be started. */
void UPD_StreamDigestStart(DigestAlgorithm algorithm = DIGEST_MD5);

/* Hands length bytes to the running digest; they are copied, so the caller may reuse them.
 * Waits only while the digest is a whole ring of bytes behind. */
void UPD_StreamDigestFeed(const void *bytes, size_t length);

/* Starts the running digest of bytes that stay where they are written, at base (a mapped
 * file): the caller says how far they are written with UPD_StreamDigestReach, and they are
 * hashed there behind it, never copied. Ended as any other running digest. */
void UPD_StreamDigestStartInPlace(DigestAlgorithm algorithm, const unsigned char *base);

/* The first length bytes at the in-place digest's base are written and will not change
 * (length never goes back). */
void UPD_StreamDigestReach(uint64_t length);

/* Ends the running digest: waits for it to catch up and writes its 16 (MD5) or 32 (SHA-256)
 * bytes into digest (may be NULL, to drop it). Harmless when no digest is running. A SHA-256
 * the system could not start gives 32 zero bytes, which no file hashes to. */
void UPD_StreamDigestFinish(unsigned char *digest);

/* Ends the running digest and compares it with expected, which must name the algorithm it
 * was started with. 1 when equal; 0 otherwise (also when no digest was running, or the system
 * could not hash). */
int UPD_StreamDigestMatchesExpected(const ExpectedDigest *expected);

/* 1 when the length bytes at data hash to expected (a whole file in memory). */
int UPD_BytesMatchExpected(const void *data, size_t length, const ExpectedDigest *expected);

/* Hashes the file at path with SHA-256 into sha256 (32 bytes), in one streaming pass. 1 when
 * read, 0 when it could not be opened or read. */
int UPD_Sha256File(const char *path, unsigned char *sha256);

/* Hashes count files with SHA-256 as UPD_Sha256File does, two at a time: the calling thread
 * and one more (or the calling thread alone when none can be started) each take the next
 * file, the largest first by sizes (bytes each file is expected to hold; NULL: in the order
 * given), so that the two end close together. For each i, read[i] is 1 and sha256[i] its
 * digest when paths[i] was read, else read[i] is 0 and sha256[i] 32 zero bytes. Returns the
 * number of files read. */
int UPD_Sha256Files(const char *const *paths, const long long *sizes, int count,
                    unsigned char (*sha256)[32], int *read);

/* As UPD_Sha256Files, but a file whose SHA-256 the digest cache holds for its facts as they
 * are now is not read (unless -force, -verify or -showfile asks for every byte), and each
 * digest read is kept in the cache, which is written before it returns. */
int UPD_Sha256FilesCached(const char *const *paths, const long long *sizes, int count,
                          unsigned char (*sha256)[32], int *read);

#endif
