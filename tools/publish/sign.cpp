/* sign.cpp: the publisher's minisign secret key, its password undone, and the minisign
 * signature qv_publish makes with it (the prehashed form "minisign -S" writes). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sodium.h>

#include "base/console.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"

enum {
    KEY_ID_SIZE = 8,
    SALT_SIZE = crypto_pwhash_scryptsalsa208sha256_SALTBYTES, /* 32 */
    CHECKSUM_SIZE = crypto_generichash_BYTES,                 /* BLAKE2b-256 */
    /* What the password guards: the key id, the secret key and their checksum. */
    GUARDED_SIZE = KEY_ID_SIZE + crypto_sign_SECRETKEYBYTES + CHECKSUM_SIZE,
    /* "Ed", the kdf ("Sc" or two zero bytes), "B2", the salt, the kdf's operations and
     * memory limits (8 bytes each, little-endian), then the guarded part: 158 bytes. */
    SECRET_BLOB = 2 + 2 + 2 + SALT_SIZE + 8 + 8 + GUARDED_SIZE,
    PUBLIC_BLOB = 2 + KEY_ID_SIZE + crypto_sign_PUBLICKEYBYTES,
    SIGNATURE_BLOB = 2 + KEY_ID_SIZE + crypto_sign_BYTES,
    PREHASH_SIZE = crypto_generichash_BYTES_MAX, /* BLAKE2b-512 */
    KEY_FILE_CAPACITY = 4096,
    COMMENT_CAPACITY = 512,
    BASE64_CAPACITY = 256, /* the 158-byte blob takes 212 characters */
    TRUSTED_IDS_CAPACITY = 2 * UPD_KEY_ID_CAPACITY + 8
};

static const char kUntrustedComment[] = "untrusted comment: signature from qv_publish secret key";

static unsigned long long LittleEndian64(const unsigned char *bytes)
{
    unsigned long long value = 0;
    for (int i = 7; i >= 0; i--) value = value << 8 | bytes[i];
    return value;
}

/* The BLAKE2b-256 checksum minisign keeps beside the key: over "Ed", the key id and the
 * secret key. */
static void KeyChecksum(const unsigned char *blob, const unsigned char *guarded,
                        unsigned char *checksum)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, NULL, 0, CHECKSUM_SIZE);
    crypto_generichash_update(&state, blob, 2);
    crypto_generichash_update(&state, guarded, KEY_ID_SIZE + crypto_sign_SECRETKEYBYTES);
    crypto_generichash_final(&state, checksum, CHECKSUM_SIZE);
}

/* Reads the password of the key at path: from passwordFd, or asked on the terminal. */
static int ReadPassword(const char *path, int passwordFd, char *password, int capacity)
{
    if (passwordFd >= 0) {
        if (!UPD_ReadSecretLine(passwordFd, "", password, capacity))
            return PUB_Refuse("-password-fd %d: no password line of at most %d bytes could be "
                              "read from it\n",
                              passwordFd, capacity - 1);
        return 1;
    }
    char prompt[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(prompt, sizeof prompt, "Password of %s: ", path);
    if (!UPD_ReadSecretLine(-1, prompt, password, capacity))
        return PUB_Refuse("the secret key %s is encrypted: type its password on a terminal, or "
                          "give it with -password-fd N\n",
                          path);
    return 1;
}

/* Undoes the password of an encrypted key: XORs the guarded part with the scrypt stream of
 * the password, as minisign does. */
static int Decrypt(const char *path, int passwordFd, unsigned char *blob,
                   unsigned char *guarded)
{
    char *password = (char *)sodium_malloc(PASSWORD_CAPACITY);
    unsigned char *stream = (unsigned char *)sodium_malloc(GUARDED_SIZE);
    if (password == NULL || stream == NULL) {
        sodium_free(password);
        sodium_free(stream);
        return PUB_Refuse("out of memory for the secret key\n");
    }
    int ok = ReadPassword(path, passwordFd, password, PASSWORD_CAPACITY);
    if (ok) {
        const unsigned char *salt = blob + 6;
        unsigned long long opsLimit = LittleEndian64(blob + 6 + SALT_SIZE);
        unsigned long long memLimit = LittleEndian64(blob + 6 + SALT_SIZE + 8);
        if (crypto_pwhash_scryptsalsa208sha256(stream, GUARDED_SIZE, password, strlen(password),
                                               salt, opsLimit, (size_t)memLimit) != 0)
            ok = PUB_Refuse("cannot derive the key of %s from its password (it asks for %llu "
                            "bytes of memory)\n",
                            path, memLimit);
    }
    if (ok)
        for (int i = 0; i < GUARDED_SIZE; i++) guarded[i] ^= stream[i];
    sodium_free(password);
    sodium_free(stream);
    return ok;
}

/* The ids of the keys in trustedKeys, as "A" or "A and B". */
static void TrustedIds(const char *trustedKeys, char *ids, int capacity)
{
    ids[0] = '\0';
    char key[KEY_LINE_CAPACITY], id[UPD_KEY_ID_CAPACITY];
    for (int i = 0; UPD_PublicKeyAt(trustedKeys, i, key, sizeof key); i++) {
        if (!UPD_PublicKeyId(key, id, sizeof id)) continue;
        size_t used = strlen(ids);
        UPD_FormatString(ids + used, capacity - (int)used, "%s%s", used > 0 ? " and " : "", id);
    }
}

/* Fills key from a decoded key file's blob, whose guarded part is no longer encrypted, and
 * checks that the updaters trust it. */
static int TakeKey(const char *path, const unsigned char *blob, const unsigned char *guarded,
                   const char *trustedKeys, SecretKey *key)
{
    memcpy(key->keyId, guarded, KEY_ID_SIZE);
    memcpy(key->secret, guarded + KEY_ID_SIZE, crypto_sign_SECRETKEYBYTES);
    unsigned char publicBlob[PUBLIC_BLOB];
    memcpy(publicBlob, blob, 2); /* "Ed" */
    memcpy(publicBlob + 2, key->keyId, KEY_ID_SIZE);
    /* libsodium's secret key ends with its public key. */
    memcpy(publicBlob + 2 + KEY_ID_SIZE, key->secret + crypto_sign_SEEDBYTES,
           crypto_sign_PUBLICKEYBYTES);
    sodium_bin2base64(key->publicLine, sizeof key->publicLine, publicBlob, sizeof publicBlob,
                      sodium_base64_VARIANT_ORIGINAL);
    if (!UPD_PublicKeyId(key->publicLine, key->id, sizeof key->id))
        return PUB_Refuse("%s holds no usable minisign secret key\n", path);

    char trusted[KEY_LINE_CAPACITY], trustedId[UPD_KEY_ID_CAPACITY];
    for (int i = 0; UPD_PublicKeyAt(trustedKeys, i, trusted, sizeof trusted); i++) {
        if (!UPD_PublicKeyId(trusted, trustedId, sizeof trustedId) ||
            strcmp(trustedId, key->id) != 0)
            continue;
        if (strcmp(trusted, key->publicLine) == 0) return 1;
        return PUB_Refuse("-secret %s has the key id %s of a trusted key, but not its key: the "
                          "updaters would refuse the manifest it signs\n",
                          path, key->id);
    }
    char ids[TRUSTED_IDS_CAPACITY];
    TrustedIds(trustedKeys, ids, sizeof ids);
    return PUB_Refuse("-secret %s has key id %s, but the updaters trust %s: they would refuse "
                      "the manifest it signs\n",
                      path, key->id, ids[0] != '\0' ? ids : "no key");
}

int PUB_LoadSecretKey(const char *path, int passwordFd, const char *trustedKeys,
                      SecretKey *key)
{
    memset(key, 0, sizeof *key);
    if (sodium_init() < 0) return PUB_Refuse("no cryptography available\n");
    char text[KEY_FILE_CAPACITY];
    if (!PUB_ReadSmallFile(path, text, sizeof text))
        return PUB_Refuse("cannot read the secret key %s\n", path);
    const char *line = text;
    if (strncmp(line, "untrusted comment:", 18) == 0) {
        line = strchr(line, '\n');
        line = line != NULL ? line + 1 : "";
    }
    size_t lineLength = strcspn(line, "\r\n");
    unsigned char *blob = (unsigned char *)sodium_malloc(SECRET_BLOB);
    if (blob == NULL) return PUB_Refuse("out of memory for the secret key\n");
    size_t decoded = 0;
    int ok = sodium_base642bin(blob, SECRET_BLOB, line, lineLength, NULL, &decoded, NULL,
                               sodium_base64_VARIANT_ORIGINAL) == 0 &&
             decoded == SECRET_BLOB && memcmp(blob, "Ed", 2) == 0 &&
             memcmp(blob + 4, "B2", 2) == 0;
    sodium_memzero(text, sizeof text);
    if (!ok) {
        sodium_free(blob);
        return PUB_Refuse("-secret %s holds no minisign secret key (give the minisign.key that "
                          "minisign -G writes)\n",
                          path);
    }

    unsigned char *guarded = blob + SECRET_BLOB - GUARDED_SIZE;
    int encrypted = memcmp(blob + 2, "Sc", 2) == 0;
    if (!encrypted && (blob[2] != 0 || blob[3] != 0))
        ok = PUB_Refuse("the secret key %s is protected in a way this tool does not know\n",
                        path);
    /* The checksum tells a wrong password. minisign leaves it zero in a key without one. */
    if (ok && encrypted) ok = Decrypt(path, passwordFd, blob, guarded);
    if (ok && encrypted) {
        unsigned char checksum[CHECKSUM_SIZE];
        KeyChecksum(blob, guarded, checksum);
        if (sodium_memcmp(checksum, guarded + KEY_ID_SIZE + crypto_sign_SECRETKEYBYTES,
                          CHECKSUM_SIZE) != 0)
            ok = PUB_Refuse("wrong password for the secret key %s\n", path);
    }
    if (ok) ok = TakeKey(path, blob, guarded, trustedKeys, key);
    sodium_free(blob);
    if (!ok) PUB_ForgetSecretKey(key);
    return ok;
}

int PUB_SignText(const SecretKey *key, const char *text, size_t length, const char *fileName,
                 long long timestamp, char *signature, int capacity)
{
    /* The file's signature: Ed25519 over the BLAKE2b-512 of its bytes ("ED"). */
    unsigned char prehash[PREHASH_SIZE];
    crypto_generichash(prehash, sizeof prehash, (const unsigned char *)text, length, NULL, 0);
    unsigned char blob[SIGNATURE_BLOB];
    memcpy(blob, "ED", 2);
    memcpy(blob + 2, key->keyId, KEY_ID_SIZE);
    unsigned char *fileSignature = blob + 2 + KEY_ID_SIZE;
    crypto_sign_detached(fileSignature, NULL, prehash, sizeof prehash, key->secret);

    /* The global signature covers the file's signature followed by the trusted comment. */
    char comment[COMMENT_CAPACITY];
    UPD_FormatString(comment, sizeof comment, "timestamp:%lld\tfile:%s", timestamp, fileName);
    size_t commentLength = strlen(comment);
    if (commentLength + 1 >= sizeof comment)
        return PUB_Refuse("the trusted comment for %s is too long\n", fileName);
    unsigned char covered[crypto_sign_BYTES + COMMENT_CAPACITY];
    memcpy(covered, fileSignature, crypto_sign_BYTES);
    memcpy(covered + crypto_sign_BYTES, comment, commentLength);
    unsigned char globalSignature[crypto_sign_BYTES];
    crypto_sign_detached(globalSignature, NULL, covered,
                         crypto_sign_BYTES + (unsigned long long)commentLength, key->secret);

    char signatureLine[BASE64_CAPACITY], globalLine[BASE64_CAPACITY];
    sodium_bin2base64(signatureLine, sizeof signatureLine, blob, sizeof blob,
                      sodium_base64_VARIANT_ORIGINAL);
    sodium_bin2base64(globalLine, sizeof globalLine, globalSignature, sizeof globalSignature,
                      sodium_base64_VARIANT_ORIGINAL);
    UPD_FormatString(signature, capacity, "%s\n%s\ntrusted comment: %s\n%s\n",
                     kUntrustedComment, signatureLine, comment, globalLine);
    if (strlen(signature) + 1 >= (size_t)capacity)
        return PUB_Refuse("the signature of %s does not fit its buffer\n", fileName);
    return 1;
}

void PUB_ForgetSecretKey(SecretKey *key) { sodium_memzero(key, sizeof *key); }
