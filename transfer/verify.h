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

#endif
