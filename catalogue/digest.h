/* digest.h: MD5 digests of the updater's files: the local copy of an item, read in one pass,
 * and the digest of bytes as they are written, computed on a second thread. */
#ifndef QV_DIGEST_H
#define QV_DIGEST_H

#include <stddef.h>

struct UpdateItem;

/* Digests item->localPath in one streaming pass into item->localDigest and, under
 * -showfile, prints "<32 hex>  <path>\n". Returns 1 when read, 0 when it could not be opened
 * (the item is missing; nothing printed, the digest left as it was). */
int UPD_DigestLocalFile(UpdateItem *item);

/* Starts the running digest of a stream of bytes (one at a time in the process). The bytes
 * are hashed behind the caller on a second thread, or at once when none can be started. */
void UPD_StreamDigestStart(void);

/* Hands length bytes to the running digest; they are copied, so the caller may reuse them.
 * Waits only while the digest is a whole ring of bytes behind. */
void UPD_StreamDigestFeed(const void *bytes, size_t length);

/* Ends the running digest: waits for it to catch up and writes its 16 bytes into digest
 * (may be NULL, to drop it). Harmless when no digest is running. */
void UPD_StreamDigestFinish(unsigned char *digest);

/* Ends the running digest and compares it with the signature text digestText. 1 when the
 * bytes fed hash to the digest it names, 0 otherwise (also for a text that is none). */
int UPD_StreamDigestMatches(const char *digestText);

#endif
