/* md5.h: the MD5 message digest of RFC 1321, streaming, without allocation. */
#ifndef QV_MD5_H
#define QV_MD5_H

#include <stddef.h>
#include <stdint.h>

struct MD5Context {
    uint32_t state[4];        /* A, B, C, D */
    uint32_t bitCount[2];     /* message length in bits, low word first */
    unsigned char block[64];  /* bytes not yet forming a whole block */
};

/* Starts a digest in context. */
void MD5Init(MD5Context *context);

/* Absorbs length bytes; bytes may be NULL only when length is 0. */
void MD5Update(MD5Context *context, const void *bytes, size_t length);

/* Pads, absorbs the length, writes the 16-byte digest; context must be re-initialised
 * before reuse. */
void MD5Final(unsigned char digest[16], MD5Context *context);

#endif
