/* verify.h: checks a downloaded installer against a minisign signature by the publisher's
 * key before it may run. */
#ifndef QV_VERIFY_H
#define QV_VERIFY_H

#include <stdio.h>

enum { UPD_REASON_CAPACITY = 128 };

/* Verifies the whole contents of file (open for binary reading, read from its current
 * position to its end) against the minisign signature text and the public key line.
 * Returns 1 when valid; 0 otherwise, with a short reason in reason (capacity bytes). */
int UPD_VerifySignature(FILE *file, const char *signatureText, const char *publicKey,
                        char *reason, int capacity);

/* 1 when the trusted comment of signatureText carries the field "file:NAME" (fields are
 * separated by tabs) with NAME exactly name; 0 otherwise. Meaningful after a valid verify. */
int UPD_SignatureNamesFile(const char *signatureText, const char *name);

/* The value of the trusted comment's field "timestamp:T" (decimal digits only), or -1 when
 * there is no such field or it is not a number. Meaningful after a valid verify. */
long long UPD_SignatureTimestamp(const char *signatureText);

#endif
