/* verify.cpp: minisign signature verification with libsodium. A signature is valid only
 * for a trusted key's id, with both the file signature and the global one correct. */
#include "transfer/verify.h"

#include <stdint.h>
#include <string.h>

#include <sodium.h>

#include "base/console.h"
#include "platform/platform.h"

enum {
    KEY_ID_SIZE = 8,
    PUBLIC_KEY_BLOB = 2 + KEY_ID_SIZE + crypto_sign_PUBLICKEYBYTES,  /* "Ed", id, key */
    SIGNATURE_BLOB = 2 + KEY_ID_SIZE + crypto_sign_BYTES,           /* algorithm, id, sig */
    PREHASH_SIZE = crypto_generichash_BYTES_MAX,                     /* BLAKE2b-512 */
    LINE_CAPACITY = 1024,
    READ_SIZE = 65536,
    KEY_TEXT_CAPACITY = 128, /* one base64 key line (56 characters) with room to spare */
    MAX_TRUSTED_KEYS = 2     /* the key in use and its successor, while keys are rotated */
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

/* Copies the trusted comment of a minisign signature text (its third line, after the
 * prefix) into comment. This is the text the global signature covers. 1 if found. */
static int TrustedComment(const char *signatureText, char *comment, size_t capacity)
{
    char line[LINE_CAPACITY];
    if (signatureText == NULL || !GetLine(signatureText, 2, line, sizeof line) ||
        strncmp(line, kTrustedPrefix, sizeof kTrustedPrefix - 1) != 0)
        return 0;
    size_t length = strlen(line) - (sizeof kTrustedPrefix - 1);
    if (length >= capacity) return 0;
    memcpy(comment, line + sizeof kTrustedPrefix - 1, length + 1);
    return 1;
}

/* The value of the tab-delimited field "label:VALUE" of comment, or NULL; its length in
 * *length. The first such field counts. */
static const char *CommentField(const char *comment, const char *label, size_t *length)
{
    size_t labelLength = strlen(label);
    for (const char *field = comment;;) {
        size_t fieldLength = strcspn(field, "\t");
        if (fieldLength > labelLength && strncmp(field, label, labelLength) == 0 &&
            field[labelLength] == ':') {
            *length = fieldLength - labelLength - 1;
            return field + labelLength + 1;
        }
        if (field[fieldLength] == '\0') return NULL;
        field += fieldLength + 1;
    }
}

/* Decodes one base64 public key line into its blob. 1 when it is an Ed25519 key. */
static int DecodePublicKey(const char *publicKey, unsigned char blob[PUBLIC_KEY_BLOB])
{
    return DecodeExact(publicKey, blob, PUBLIC_KEY_BLOB) && memcmp(blob, "Ed", 2) == 0;
}

int UPD_PublicKeyAt(const char *keyList, int index, char *key, int capacity)
{
    if (keyList == NULL || capacity < 1) return 0;
    const char *start = keyList;
    for (int i = 0; i < index; i++) {
        start = strchr(start, ',');
        if (start == NULL) return 0;
        start++;
    }
    start += strspn(start, " \t");
    size_t length = strcspn(start, ",");
    while (length > 0 && (start[length - 1] == ' ' || start[length - 1] == '\t')) length--;
    if (length == 0 || length >= (size_t)capacity) return 0;
    memcpy(key, start, length);
    key[length] = '\0';
    return 1;
}

int UPD_PublicKeyId(const char *publicKey, char *hexId, int capacity)
{
    unsigned char blob[PUBLIC_KEY_BLOB];
    if (sodium_init() < 0 || publicKey == NULL || !DecodePublicKey(publicKey, blob)) return 0;
    /* minisign shows the id as a little-endian 64-bit number in upper-case hexadecimal,
     * without leading zeros. */
    unsigned long long id = 0;
    for (int i = KEY_ID_SIZE - 1; i >= 0; i--) id = id << 8 | blob[2 + i];
    UPD_FormatString(hexId, capacity, "%llX", id);
    return 1;
}

int UPD_SignatureNamesFile(const char *signatureText, const char *name)
{
    char comment[LINE_CAPACITY];
    if (name == NULL || !TrustedComment(signatureText, comment, sizeof comment)) return 0;
    size_t length = 0;
    const char *value = CommentField(comment, "file", &length);
    return value != NULL && length == strlen(name) && strncmp(value, name, length) == 0;
}

long long UPD_SignatureTimestamp(const char *signatureText)
{
    char comment[LINE_CAPACITY];
    if (!TrustedComment(signatureText, comment, sizeof comment)) return -1;
    size_t length = 0;
    const char *value = CommentField(comment, "timestamp", &length);
    if (value == NULL || length == 0 || length > 18) return -1;
    long long timestamp = 0;
    for (size_t i = 0; i < length; i++) {
        if (value[i] < '0' || value[i] > '9') return -1;
        timestamp = timestamp * 10 + (value[i] - '0');
    }
    return timestamp;
}

/* Verifies the pure Ed25519 form, which signs the whole file as one message: the file is
 * mapped read-only, so that its pages stay the file's own and no copy of it is held in
 * private memory, whatever its size. */
/* What is verified: an open file, or bytes in memory (file NULL). */
struct Subject {
    FILE *file;
    const unsigned char *bytes;
    size_t length;
};

static int VerifyWholeFile(const Subject *subject, const unsigned char *signature,
                           const unsigned char *key)
{
    static const unsigned char kNothing = 0; /* an empty file still needs a place to point at */
    if (subject->file == NULL)
        return crypto_sign_verify_detached(signature,
                                           subject->length > 0 ? subject->bytes : &kNothing,
                                           (unsigned long long)subject->length, key) == 0;
    FILE *file = subject->file;
    MappedFile map;
    if (!UPD_MapOpenFileRead(file, &map)) return 0;
    int ok = crypto_sign_verify_detached(signature, map.data != NULL ? map.data : &kNothing,
                                         (unsigned long long)map.size, key) == 0;
    UPD_UnmapFile(&map);
    return ok;
}

/* Verifies the prehashed form: Ed25519 over the file's BLAKE2b-512 digest, streamed. */
static int VerifyPrehashed(const Subject *subject, const unsigned char *signature,
                           const unsigned char *key)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, NULL, 0, PREHASH_SIZE);
    unsigned char digest[PREHASH_SIZE];
    if (subject->file == NULL) {
        crypto_generichash_update(&state, subject->bytes, subject->length);
        crypto_generichash_final(&state, digest, sizeof digest);
        return crypto_sign_verify_detached(signature, digest, sizeof digest, key) == 0;
    }
    FILE *file = subject->file;
    rewind(file);
    unsigned char buffer[READ_SIZE];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        crypto_generichash_update(&state, buffer, got);
    if (ferror(file)) return 0;
    crypto_generichash_final(&state, digest, sizeof digest);
    return crypto_sign_verify_detached(signature, digest, sizeof digest, key) == 0;
}

/* Verifies subject against the signature text and the trusted keys; see UPD_VerifySignature. */
static int VerifySubject(const Subject *subject, const char *signatureText,
                         const char *publicKey, char *reason, int capacity)
{
    if (sodium_init() < 0) return Fail(reason, capacity, "no cryptography available");
    if (publicKey == NULL || publicKey[0] == '\0')
        return Fail(reason, capacity, "no publisher key configured");

    /* Every listed key must be readable: a garbled list is a broken build, not a key that
     * happens not to match. */
    int keys = 1;
    for (const char *c = publicKey; *c != '\0'; c++) keys += *c == ',';
    if (keys > MAX_TRUSTED_KEYS) return Fail(reason, capacity, "publisher key unreadable");
    unsigned char keyBlobs[MAX_TRUSTED_KEYS][PUBLIC_KEY_BLOB];
    for (int i = 0; i < keys; i++) {
        char key[KEY_TEXT_CAPACITY];
        if (!UPD_PublicKeyAt(publicKey, i, key, sizeof key) ||
            !DecodePublicKey(key, keyBlobs[i]))
            return Fail(reason, capacity, "publisher key unreadable");
    }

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
    /* The signature names its key by id: the trusted key with that id must verify it. */
    const unsigned char *key = NULL;
    for (int i = 0; i < keys && key == NULL; i++)
        if (memcmp(sigBlob + 2, keyBlobs[i] + 2, KEY_ID_SIZE) == 0)
            key = keyBlobs[i] + 2 + KEY_ID_SIZE;
    if (key == NULL) return Fail(reason, capacity, "signed by another key");
    const unsigned char *fileSignature = sigBlob + 2 + KEY_ID_SIZE;

    /* The global signature covers the file signature followed by the trusted comment. */
    char comment[LINE_CAPACITY];
    unsigned char globalSignature[crypto_sign_BYTES];
    if (!TrustedComment(signatureText, comment, sizeof comment) ||
        !GetLine(signatureText, 3, line, sizeof line) ||
        !DecodeExact(line, globalSignature, sizeof globalSignature))
        return Fail(reason, capacity, "signature unreadable");
    size_t commentLength = strlen(comment);
    unsigned char signedComment[crypto_sign_BYTES + LINE_CAPACITY];
    memcpy(signedComment, fileSignature, crypto_sign_BYTES);
    memcpy(signedComment + crypto_sign_BYTES, comment, commentLength);

    int fileOk = prehashed ? VerifyPrehashed(subject, fileSignature, key)
                           : VerifyWholeFile(subject, fileSignature, key);
    if (!fileOk) return Fail(reason, capacity, "file does not match its signature");
    if (crypto_sign_verify_detached(globalSignature, signedComment,
                                    crypto_sign_BYTES + commentLength, key) != 0)
        return Fail(reason, capacity, "trusted comment does not match its signature");
    return 1;
}

int UPD_VerifySignature(FILE *file, const char *signatureText, const char *publicKey,
                        char *reason, int capacity)
{
    Subject subject = {file, NULL, 0};
    return VerifySubject(&subject, signatureText, publicKey, reason, capacity);
}

int UPD_VerifySignatureOfBytes(const void *bytes, size_t length, const char *signatureText,
                               const char *publicKey, char *reason, int capacity)
{
    Subject subject = {NULL, (const unsigned char *)bytes, length};
    return VerifySubject(&subject, signatureText, publicKey, reason, capacity);
}
