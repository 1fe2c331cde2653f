/* digestcache.cpp: reads, looks up, keeps and rewrites the digest cache (.qv_upd_digests): one
 * line per file with its facts and digests, sealed by the MD5 of everything before the seal. */
#include "catalogue/digestcache.h"

#include <stdio.h>
#include <string.h>

#include "base/console.h"
#include "base/settings.h"
#include "catalogue/md5.h"

/* The cache, in the game folder:
 *
 *     qv_upd digests 1
 *     PATH SIZE MODIFIED CHANGED IDENTITY VOLUME HASHEDAT MD5 SHA256
 *     ...
 *     end SEAL
 *
 * one line per file: its path as the catalogue gives it, its facts (bytes; the modified and
 * changed times in ns since 1970; its number and its volume's), the moment its hashing began
 * (ns since 1970), and its MD5 and SHA-256 in lower-case hexadecimal, "-" for one not taken.
 * SEAL is the MD5 of every byte before the "end" line. A file that is not exactly of this
 * form (a version of its own, a line written otherwise than this writer writes it, a seal
 * that does not match, a torn or foreign file) is not trusted in any part: every file is then
 * hashed again and the cache rewritten.
 *
 * Racy entries: a file's times are kept in the steps of its file system (2 s on FAT, a clock
 * tick on others), so a file written again within the step in which it was read keeps the
 * very facts it was read with, and its entry would pass for the new bytes. An entry is
 * therefore trusted only when both times of its file lie more than UPD_RACY_MARGIN_NS before
 * its hashing began: a write that comes after the hashing began then gets a time at least
 * that late, which differs from the one kept. An entry that fails this is hashed again (its
 * new entry, hashed long after the write, is trusted by the next run). */
const char UPD_DIGEST_CACHE_FILE[] = ".qv_upd_digests";
static const char kHeader[] = "qv_upd digests 1\n";
static const char kSealKeyword[] = "end ";

enum {
    CACHE_ENTRIES = 16,         /* files the cache holds; more and it is not trusted */
    CACHE_LINE_CAPACITY = 512,  /* bytes of one written line, NUL included */
    CACHE_FILE_CAPACITY = 16384 /* bytes of the whole file; a larger one is not trusted */
};

/* What the cache holds of one file. */
struct CacheEntry {
    char path[UPD_PATH_CAPACITY];     /* as the catalogue names it; "" = slot unused */
    FileFacts facts;                  /* the file's facts when its hashing began */
    long long hashedAt;               /* ns since 1970: the moment its hashing began */
    int held[2];                      /* by CachedDigestKind: 1 = that digest is kept */
    unsigned char digest[2][32];      /* by CachedDigestKind: MD5 (16 bytes), SHA-256 (32) */
};

static struct {
    int loaded;                         /* 1 once the file was read (or found missing) */
    int dirty;                          /* 1 when the file must be written */
    CacheEntry entries[CACHE_ENTRIES];
} cache;

static const int kDigestLength[2] = {16, 32};

/* Writes length bytes as lower-case hexadecimal into text (2 * length + 1 bytes). */
static void ToHex(const unsigned char *bytes, int length, char *text)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < length; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * length] = '\0';
}

/* Reads exactly 2 * length lower-case hexadecimal digits of text into bytes. 1 when it did. */
static int FromHex(const char *text, int length, unsigned char *bytes)
{
    if ((int)strlen(text) != 2 * length) return 0;
    for (int i = 0; i < 2 * length; i++) {
        char c = text[i];
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) return 0;
        if (i % 2 == 0) bytes[i / 2] = (unsigned char)(value << 4);
        else bytes[i / 2] |= (unsigned char)value;
    }
    return 1;
}

/* Writes entry as its line (line end included) into line, CACHE_LINE_CAPACITY bytes. */
static void FormatEntry(const CacheEntry *entry, char *line)
{
    char text[2][65];
    for (int kind = 0; kind < 2; kind++) {
        if (entry->held[kind]) ToHex(entry->digest[kind], kDigestLength[kind], text[kind]);
        else UPD_FormatString(text[kind], sizeof text[kind], "-");
    }
    UPD_FormatString(line, CACHE_LINE_CAPACITY, "%s %lld %lld %lld %llu %llu %lld %s %s\n",
                     entry->path, entry->facts.size, entry->facts.modified,
                     entry->facts.changed, entry->facts.identity, entry->facts.volume,
                     entry->hashedAt, text[0], text[1]);
}

/* Reads one line (its line end included) into entry. 1 only when it is exactly the line
 * FormatEntry writes for what it holds. */
static int ParseEntry(const char *line, CacheEntry *entry)
{
    char text[2][66];
    memset(entry, 0, sizeof *entry);
    if (sscanf(line, "%259s %lld %lld %lld %llu %llu %lld %65s %65s", entry->path,
               &entry->facts.size, &entry->facts.modified, &entry->facts.changed,
               &entry->facts.identity, &entry->facts.volume, &entry->hashedAt, text[0],
               text[1]) != 9 ||
        entry->facts.size < 0)
        return 0;
    for (int kind = 0; kind < 2; kind++) {
        if (strcmp(text[kind], "-") == 0) continue;
        if (!FromHex(text[kind], kDigestLength[kind], entry->digest[kind])) return 0;
        entry->held[kind] = 1;
    }
    char again[CACHE_LINE_CAPACITY];
    FormatEntry(entry, again);
    return strcmp(again, line) == 0;
}

/* The entry for path, or NULL. */
static CacheEntry *FindEntry(const char *path)
{
    for (int i = 0; i < CACHE_ENTRIES; i++)
        if (cache.entries[i].path[0] != '\0' && strcmp(cache.entries[i].path, path) == 0)
            return &cache.entries[i];
    return NULL;
}

/* Takes the whole text of the cache file (length bytes, NUL after them) into the cache. 1
 * when it is a whole cache of this form; 0 leaves the cache empty. */
static int TakeCacheText(char *text, long length)
{
    size_t header = sizeof kHeader - 1;
    /* The seal: "end " and 32 digits, the last line. */
    long sealLength = (long)(sizeof kSealKeyword - 1) + 32 + 1;
    if (length < (long)header + sealLength || strncmp(text, kHeader, header) != 0) return 0;
    char *seal = text + length - sealLength;
    if ((seal != text + header && seal[-1] != '\n') ||
        strncmp(seal, kSealKeyword, sizeof kSealKeyword - 1) != 0 || text[length - 1] != '\n')
        return 0;
    unsigned char expected[16], got[16];
    text[length - 1] = '\0';
    if (!FromHex(seal + sizeof kSealKeyword - 1, 16, expected)) return 0;
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, text, (size_t)(seal - text));
    MD5Final(got, &context);
    if (memcmp(got, expected, sizeof got) != 0) return 0;
    *seal = '\0';
    int count = 0;
    for (char *line = text + header; *line != '\0'; count++) {
        char *end = strchr(line, '\n');
        if (count == CACHE_ENTRIES || end == NULL || end - line + 2 > CACHE_LINE_CAPACITY)
            return 0;
        char one[CACHE_LINE_CAPACITY];
        memcpy(one, line, (size_t)(end - line + 1));
        one[end - line + 1] = '\0';
        CacheEntry entry;
        if (!ParseEntry(one, &entry) || FindEntry(entry.path) != NULL) return 0;
        cache.entries[count] = entry;
        line = end + 1;
    }
    return 1;
}

/* Reads the cache file once: a missing file is an empty cache; one that cannot be read or
 * trusted is an empty cache to be written anew. */
static void LoadCache(void)
{
    if (cache.loaded) return;
    cache.loaded = 1;
    cache.dirty = 0;
    memset(cache.entries, 0, sizeof cache.entries);
    FILE *file = UPD_OpenFile(UPD_DIGEST_CACHE_FILE, "rb");
    if (file == NULL) return;
    static char text[CACHE_FILE_CAPACITY + 1];
    long length = (long)fread(text, 1, CACHE_FILE_CAPACITY + 1, file);
    int whole = !ferror(file) && length <= CACHE_FILE_CAPACITY;
    fclose(file);
    if (whole) text[length] = '\0';
    if (!whole || !TakeCacheText(text, length)) {
        memset(cache.entries, 0, sizeof cache.entries);
        cache.dirty = 1;
    }
}

/* 1 when facts are the same file in the same state as kept. */
static int SameFacts(const FileFacts *kept, const FileFacts *now)
{
    return kept->size == now->size && kept->modified == now->modified &&
           kept->changed == now->changed && kept->identity == now->identity &&
           kept->volume == now->volume;
}

int UPD_CachedDigest(const char *path, const FileFacts *facts, CachedDigestKind kind,
                     unsigned char *digest)
{
    LoadCache();
    const CacheEntry *entry = FindEntry(path);
    if (entry == NULL || !entry->held[kind] || !SameFacts(&entry->facts, facts)) return 0;
    /* Not racy: both times well before the hashing began (see the cache's description). */
    long long latest = facts->modified > facts->changed ? facts->modified : facts->changed;
    if (!(latest < entry->hashedAt - UPD_RACY_MARGIN_NS)) return 0;
    memcpy(digest, entry->digest[kind], (size_t)kDigestLength[kind]);
    return 1;
}

void UPD_KeepDigest(const char *path, const FileFacts *facts, long long hashedAt,
                    CachedDigestKind kind, const unsigned char *digest)
{
    LoadCache();
    if (path[0] == '\0' || strlen(path) >= UPD_PATH_CAPACITY || strpbrk(path, " \t\r\n"))
        return;
    CacheEntry *entry = FindEntry(path);
    for (int i = 0; entry == NULL && i < CACHE_ENTRIES; i++)
        if (cache.entries[i].path[0] == '\0') entry = &cache.entries[i];
    if (entry == NULL) return; /* full: the file is hashed again next run */
    if (strcmp(entry->path, path) != 0 || !SameFacts(&entry->facts, facts)) {
        memset(entry, 0, sizeof *entry);
        UPD_FormatString(entry->path, sizeof entry->path, "%s", path);
        entry->facts = *facts;
        entry->hashedAt = hashedAt;
    } else if (hashedAt < entry->hashedAt) {
        /* The other digest was taken later: the earlier moment bounds both. */
        entry->hashedAt = hashedAt;
    }
    entry->held[kind] = 1;
    memcpy(entry->digest[kind], digest, (size_t)kDigestLength[kind]);
    cache.dirty = 1;
}

int UPD_SaveDigestCache(void)
{
    if (!cache.loaded || !cache.dirty) return 1;
    static char text[CACHE_FILE_CAPACITY];
    size_t length = 0;
    memcpy(text, kHeader, sizeof kHeader - 1);
    length += sizeof kHeader - 1;
    for (int i = 0; i < CACHE_ENTRIES; i++) {
        if (cache.entries[i].path[0] == '\0') continue;
        char line[CACHE_LINE_CAPACITY];
        FormatEntry(&cache.entries[i], line);
        memcpy(text + length, line, strlen(line));
        length += strlen(line);
    }
    unsigned char seal[16];
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, text, length);
    MD5Final(seal, &context);
    char sealText[33];
    ToHex(seal, 16, sealText);

    char tempPath[UPD_PATH_CAPACITY];
    FILE *file = UPD_CreateTempBeside(UPD_DIGEST_CACHE_FILE, tempPath, sizeof tempPath);
    if (file == NULL) return 0;
    int written = fwrite(text, 1, length, file) == length &&
                  fprintf(file, "%s%s\n", kSealKeyword, sealText) > 0;
    if (fclose(file) != 0) written = 0;
    if (written && UPD_ReplaceFile(tempPath, UPD_DIGEST_CACHE_FILE)) {
        cache.dirty = 0;
        return 1;
    }
    UPD_DeleteFile(tempPath);
    return 0;
}

void UPD_ForgetDigestCache(void)
{
    cache.loaded = 0;
    cache.dirty = 0;
}
