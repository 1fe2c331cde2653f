/* digest.h: the MD5 digest of an item's local copy. */
#ifndef QV_DIGEST_H
#define QV_DIGEST_H

struct UpdateItem;

/* Digests item->localPath in one streaming pass into item->localDigest and, under
 * -showfile, prints "<32 hex>  <path>\n". Returns 1 when read, 0 when it could not be opened
 * (the item is missing; nothing printed, the digest left as it was). */
int UPD_DigestLocalFile(UpdateItem *item);

#endif
