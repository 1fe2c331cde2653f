/* verify.cpp: minisign signature verification with libsodium. A signature is valid only
 * for the configured key's id, with both the file signature and the global one correct. */
#include "transfer/verify.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "base/console.h"

enum {
    KEY_ID_SIZE = 8,
    PUBLIC_KEY_BLOB = 2 + KEY_ID_SIZE + crypto_sign_PUBLICKEYBYTES,  /* "Ed", id, key */
    SIGNATURE_BLOB = 2 + KEY_ID_SIZE + crypto_sign_BYTES,           /* algorithm, id, sig */
    PREHASH_SIZE = crypto_generichash_BYTES_MAX,                     /* BLAKE2b-512 */
    LINE_CAPACITY = 1024,
    READ_SIZE = 65536,
    TIMESTAMP_DIGITS_LIMIT = 18 /* more digits could overflow a long long */
};

static const char kTrustedPrefix[] = "trusted comment: ";

/* Copies line number index (0-based) of text into line, without its line end. 1 if found. */
static int GetLine(const char *text, int index, char *line, size_t capacity)
{
    const char *start = text;
    for (int i = 0; i < index; i++) {
        start = strchr(start, '\n');
        if (start == NULL) return 0;
        start++;
    }
    size_t length = strcspn(start, "\r\n");
    if (length >= capacity) return 0;
    memcpy(line, start, length);
    line[length] = '\0';
    return 1;
}

/* Decodes a base64 line into exactly size bytes. 1 on success. */
static int DecodeExact(const char *line, unsigned char *out, size_t size)
{
    size_t decoded = 0;
    if (sodium_base642bin(out, size, line, strlen(line), " \t", &decoded, NULL,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return 0;
    return decoded == size;
}

static int Fail(char *reason, int capacity, const char *why)
{
    UPD_FormatString(reason, capacity, "%s", why);
    return 0;
}

/* Verifies the pure Ed25519 form, which signs the whole file: it must be read into memory. */
static int VerifyWholeFile(FILE *file, const unsigned char *signature, const unsigned char *key)
{
    size_t capacity = READ_SIZE, length = 0;
    unsigned char *data = (unsigned char *)malloc(capacity);
    if (data == NULL) return 0;
    for (;;) {
        if (length == capacity) {
            unsigned char *grown = (unsigned char *)realloc(data, capacity * 2);
            if (grown == NULL) {
                free(data);
                return 0;
            }
            data = grown;
            capacity *= 2;
        }
        size_t got = fread(data + length, 1, capacity - length, file);
        if (got == 0) break;
        length += got;
    }
    int ok = !ferror(file) && crypto_sign_verify_detached(signature, data, length, key) == 0;
    free(data);
    return ok;
}

/* Verifies the prehashed form: Ed25519 over the file's BLAKE2b-512 digest, streamed. */
static int VerifyPrehashed(FILE *file, const unsigned char *signature, const unsigned char *key)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, NULL, 0, PREHASH_SIZE);
    unsigned char buffer[READ_SIZE];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        crypto_generichash_update(&state, buffer, got);
    if (ferror(file)) return 0;
    unsigned char digest[PREHASH_SIZE];
    crypto_generichash_final(&state, digest, sizeof digest);
    return crypto_sign_verify_detached(signature, digest, sizeof digest, key) == 0;
}

int UPD_VerifySignature(FILE *file, const char *signatureText, const char *publicKey,
                        char *reason, int capacity)
{
    if (sodium_init() < 0) return Fail(reason, capacity, "no cryptography available");
    if (publicKey == NULL || publicKey[0] == '\0')
        return Fail(reason, capacity, "no publisher key configured");

    unsigned char keyBlob[PUBLIC_KEY_BLOB];
    if (!DecodeExact(publicKey, keyBlob, sizeof keyBlob) || memcmp(keyBlob, "Ed", 2) != 0)
        return Fail(reason, capacity, "publisher key unreadable");
    const unsigned char *keyId = keyBlob + 2;
    const unsigned char *key = keyBlob + 2 + KEY_ID_SIZE;

    char line[LINE_CAPACITY];
    unsigned char sigBlob[SIGNATURE_BLOB];
    if (signatureText == NULL || signatureText[0] == '\0')
        return Fail(reason, capacity, "no signature");
    if (!GetLine(signatureText, 1, line, sizeof line) ||
        !DecodeExact(line, sigBlob, sizeof sigBlob))
        return Fail(reason, capacity, "signature unreadable");
    int prehashed;
    if (memcmp(sigBlob, "ED", 2) == 0) prehashed = 1;
    else if (memcmp(sigBlob, "Ed", 2) == 0) prehashed = 0;
    else return Fail(reason, capacity, "unknown signature algorithm");
    if (memcmp(sigBlob + 2, keyId, KEY_ID_SIZE) != 0)
        return Fail(reason, capacity, "signed by another key");
    const unsigned char *fileSignature = sigBlob + 2 + KEY_ID_SIZE;

    /* The global signature covers the file signature followed by the trusted comment. */
    char trusted[LINE_CAPACITY];
    unsigned char globalSignature[crypto_sign_BYTES];
    if (!GetLine(signatureText, 2, trusted, LINE_CAPACITY) ||
        strncmp(trusted, kTrustedPrefix, sizeof kTrustedPrefix - 1) != 0 ||
        !GetLine(signatureText, 3, line, sizeof line) ||
        !DecodeExact(line, globalSignature, sizeof globalSignature))
        return Fail(reason, capacity, "signature unreadable");
    const char *comment = trusted + sizeof kTrustedPrefix - 1;
    size_t commentLength = strlen(comment);
    unsigned char signedComment[crypto_sign_BYTES + LINE_CAPACITY];
    memcpy(signedComment, fileSignature, crypto_sign_BYTES);
    memcpy(signedComment + crypto_sign_BYTES, comment, commentLength);

    int fileOk = prehashed ? VerifyPrehashed(file, fileSignature, key)
                           : VerifyWholeFile(file, fileSignature, key);
    if (!fileOk) return Fail(reason, capacity, "file does not match its signature");
    if (crypto_sign_verify_detached(globalSignature, signedComment,
                                    crypto_sign_BYTES + commentLength, key) != 0)
        return Fail(reason, capacity, "trusted comment does not match its signature");
    return 1;
}

/* Finds the field of the trusted comment that begins with prefix (fields are separated by
 * tabs), copying the comment line into trusted (LINE_CAPACITY bytes). Writes where its value
 * starts and how long it is. 1 when found. */
static int FindCommentField(const char *signatureText, const char *prefix, char *trusted,
                            const char **value, size_t *length)
{
    if (signatureText == NULL || !GetLine(signatureText, 2, trusted, LINE_CAPACITY) ||
        strncmp(trusted, kTrustedPrefix, sizeof kTrustedPrefix - 1) != 0)
        return 0;
    size_t prefixLength = strlen(prefix);
    for (const char *field = trusted + sizeof kTrustedPrefix - 1;;) {
        size_t fieldLength = strcspn(field, "\t");
        if (fieldLength >= prefixLength && strncmp(field, prefix, prefixLength) == 0) {
            *value = field + prefixLength;
            *length = fieldLength - prefixLength;
            return 1;
        }
        if (field[fieldLength] == '\0') return 0;
        field += fieldLength + 1;
    }
}

int UPD_SignatureNamesFile(const char *signatureText, const char *name)
{
    char trusted[LINE_CAPACITY];
    const char *value;
    size_t length;
    return FindCommentField(signatureText, "file:", trusted, &value, &length) &&
           length == strlen(name) && strncmp(value, name, length) == 0;
}

long long UPD_SignatureTimestamp(const char *signatureText)
{
    char trusted[LINE_CAPACITY];
    const char *value;
    size_t length;
    if (!FindCommentField(signatureText, "timestamp:", trusted, &value, &length)) return -1;
    if (length == 0 || length > TIMESTAMP_DIGITS_LIMIT) return -1;
    long long timestamp = 0;
    for (size_t i = 0; i < length; i++) {
        if (value[i] < '0' || value[i] > '9') return -1;
        timestamp = timestamp * 10 + (value[i] - '0');
    }
    return timestamp;
}
