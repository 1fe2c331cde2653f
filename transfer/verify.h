/* verify.h: checks a downloaded installer against a minisign signature by a trusted
 * publisher key before it may run, and reads what the signature's trusted comment says. */
#ifndef QV_VERIFY_H
#define QV_VERIFY_H

#include <stddef.h>
#include <stdio.h>

enum {
    UPD_REASON_CAPACITY = 128,
    UPD_KEY_ID_CAPACITY = 17 /* at most 16 hexadecimal digits and the terminator */
};

/* Verifies the whole contents of file (open for binary reading, whatever its position; a
 * file with a descriptor of the system's, which the whole-file form maps) against the
 * minisign signature text and the trusted public keys:
 * one base64 key line, or two separated by a comma (either may have signed).
 * Returns 1 when valid; 0 otherwise, with a short reason in reason (capacity bytes). */
int UPD_VerifySignature(FILE *file, const char *signatureText, const char *publicKey,
                        char *reason, int capacity);

/* As UPD_VerifySignature, for the length bytes at bytes (a text held in memory). */
int UPD_VerifySignatureOfBytes(const void *bytes, size_t length, const char *signatureText,
                               const char *publicKey, char *reason, int capacity);

/* Copies key number index (0-based) of a comma-separated key list into key, without the
 * blanks around it. 1 when the list has a non-empty entry there that fits in capacity. */
int UPD_PublicKeyAt(const char *keyList, int index, char *key, int capacity);

/* Writes the key id of one base64 public key line as minisign shows it (upper-case
 * hexadecimal, no leading zeros) into hexId. 1 when publicKey is a readable minisign public key. */
int UPD_PublicKeyId(const char *publicKey, char *hexId, int capacity);

/* 1 when the signature text's trusted comment (the line its global signature covers) has
 * the field "file:NAME" with exactly this name; fields are separated by tabs. Else 0. */
int UPD_SignatureNamesFile(const char *signatureText, const char *name);

/* The number in the trusted comment's field "timestamp:T" (seconds since 1970, as minisign
 * writes it); -1 when there is no such field or it is not a plain decimal number. */
long long UPD_SignatureTimestamp(const char *signatureText);

#endif
