/* manifest.cpp: reads and writes the release manifest's text (its lines are described in
 * manifest.h), for the updater and the publishing tool alike. */
#include "catalogue/manifest.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/console.h"

const char UPD_MANIFEST_NAME[] = "release.manifest";
const char UPD_BY_HASH_FOLDER[] = "by-hash";

// The parser compares the whole first line with this text, so a manifest with another number here
// is refused outright instead of being read in part.
static const char kFormatLine[] = "qv-release-manifest 1";
// The word that follows "layout" in the manifest. UPD_BY_HASH_FOLDER is the folder put into
// fetched names; the two are spelled alike, but changing one does not change the other.
static const char kByHashLayout[] = "by-hash";
static const long long kLargestNumber = 1LL << 53; /* release numbers and sizes */

enum {
    LINE_CAPACITY = 512, /* a longer line is no line of this format */
    // The longest known line, a patch's serve line, has seven fields with its keyword. The spare
    // one lets a surplus field be counted and then refused by the line's own count check.
    MAX_FIELDS = 8
};

// Indexed by ServedKind both when reading and when writing, so the order must follow the enum. Its
// values start at 1, which leaves 0 to mean an unknown kind in TakeServeLine.
static const char *const kServedKinds[] = {NULL, "package", "archive", "installer", "browser",
                                           "patch"};

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Looks at 64 characters at most and ignores what follows them; ParseSha256 adds the length check.
// On failure the leading bytes of sha256 may already be overwritten.
int UPD_Sha256FromText(const char *text, unsigned char *sha256)
{
    for (int i = 0; i < UPD_SHA256_SIZE; i++) {
        // The second digit is read only when the first is valid, so a text that ends early is not
        // read past its terminator. "4f" gives 4 << 4 | 15 = 79.
        int high = HexValue(text[2 * i]), low = high < 0 ? -1 : HexValue(text[2 * i + 1]);
        if (low < 0) return 0;
        sha256[i] = (unsigned char)(high << 4 | low);
    }
    return 1;
}

void UPD_Sha256ToText(const unsigned char *sha256, char *text)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < UPD_SHA256_SIZE; i++) {
        text[2 * i] = digits[sha256[i] >> 4];
        text[2 * i + 1] = digits[sha256[i] & 15];
    }
    text[2 * UPD_SHA256_SIZE] = '\0';
}

/* Days from 1970-01-01 to the civil date (proleptic Gregorian). */
static long long DaysFromCivil(long long year, int month, int day)
{
    // Years are counted from March, which puts the leap day at the very end: 2024-02-29 belongs to
    // year 2023, in month 11 counted from 0.
    year -= month <= 2;
    long long era = year / 400;
    long long yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 and
    // so on.
    long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For that date era is 4 and dayOfEra 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

void UPD_FormatUtcTime(long long seconds, char *text)
{
    long long days = seconds / 86400, rest = seconds % 86400;
    // Division truncates towards zero, so a moment before 1970 leaves a negative rest. For -1 this
    // gives day -1 and rest 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        days--;
    }
    /* The inverse of DaysFromCivil. */
    days += 719468;
    long long era = days / 146097;
    long long dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. On the era's last day, 146096, plain
    // division would give year 400; with the corrections 145999 / 365 gives 399.
    long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Turns the 153 formula round: day 31 gives (155 + 2) / 153 = 1, which is April, and the next
    // line makes it the 1st.
    long long monthIndex = (5 * dayOfYear + 2) / 153;
    int day = (int)(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    int month = (int)(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February were counted with the year before, so they get their year back here.
    long long year = yearOfEra + era * 400 + (month <= 2);
    if (year > 9999) year = 9999; /* the text has four digits of year; no release lasts so long */
    char written[64];
    snprintf(written, sizeof written, "%04lld-%02d-%02dT%02d:%02d:%02dZ", year, month, day,
             (int)(rest / 3600), (int)(rest / 60 % 60), (int)(rest % 60));
    memcpy(text, written, UPD_EXPIRES_TEXT_CAPACITY - 1);
    text[UPD_EXPIRES_TEXT_CAPACITY - 1] = '\0';
}

/* Reads count decimal digits at text into *value. */
static int Digits(const char *text, int count, int *value)
{
    *value = 0;
    // Stops at the first character that is no digit, the terminator included; *value is then only
    // partly read and must not be used.
    for (int i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        *value = *value * 10 + (text[i] - '0');
    }
    return 1;
}

int UPD_ParseUtcTime(const char *text, long long *seconds)
{
    // February has 29 here; the leap year test below refuses the 29th in other years.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year, month, day, hour, minute, second;
    // The length is tested first, so that the fixed positions after it all lie inside the text.
    if (strlen(text) != UPD_EXPIRES_TEXT_CAPACITY - 1 || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z' ||
        !Digits(text, 4, &year) || !Digits(text + 5, 2, &month) ||
        !Digits(text + 8, 2, &day) || !Digits(text + 11, 2, &hour) ||
        !Digits(text + 14, 2, &minute) || !Digits(text + 17, 2, &second))
        return 0;
    // The month is checked before it indexes monthDays. A second of 60 is refused, so a leap
    // second cannot be written.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] ||
        hour > 23 || minute > 59 || second > 59)
        return 0;
    // 2000 and 2024 are leap years, 2100 is not, so 2100-02-29 is refused.
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return 0;
    *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return 1;
}

/* Reads a decimal number of 1 to 16 digits, without sign or leading zeros (but "0"), of at
 * most 2^53, into *value. */
static int ParseNumber(const char *text, long long *value)
{
    size_t length = strlen(text);
    // 2^53 has 16 digits, and any number of 16 digits fits in a long long, so the sum below cannot
    // overflow before it is compared with the limit. Refusing leading zeros leaves one spelling
    // for each number.
    if (length == 0 || length > 16 || (text[0] == '0' && length > 1)) return 0;
    long long number = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        number = number * 10 + (text[i] - '0');
    }
    if (number > kLargestNumber) return 0;
    *value = number;
    return 1;
}

/* 64 hexadecimal digits exactly. */
static int ParseSha256(const char *text, unsigned char *sha256)
{
    return strlen(text) == 2 * UPD_SHA256_SIZE && UPD_Sha256FromText(text, sha256);
}

/* Splits line at single spaces into fields (at most MAX_FIELDS); returns how many, or -1
 * when a field is empty (two spaces, a leading or trailing one) or there are too many. */
static int SplitFields(char *line, char **fields)
{
    int count = 0;
    // The spaces in line are overwritten with terminators and fields point into it, so line must
    // outlive them.
    for (char *field = line;;) {
        char *space = strchr(field, ' ');
        if (space != NULL) *space = '\0';
        // Tested before storing, so a ninth field is never written past the array.
        if (field[0] == '\0' || count == MAX_FIELDS) return -1;
        fields[count++] = field;
        if (space == NULL) return count;
        field = space + 1;
    }
}

/* Takes one file line's fields (after "file") into manifest. */
static int TakeFileLine(char **fields, int count, ReleaseManifest *manifest)
{
    int record = count == 3 ? UPD_RecordIndex(fields[0]) : -1;
    // A second file line for the same record fails the whole manifest, as does a record the
    // catalogue does not have.
    if (record < 0 || manifest->files[record].listed) return 0;
    ManifestFile *file = &manifest->files[record];
    if (!ParseNumber(fields[1], &file->size) || !ParseSha256(fields[2], file->sha256)) return 0;
    // Set only after size and digest were both read, since the writer goes by this mark.
    file->listed = 1;
    return 1;
}

/* Takes one serve line's fields (after "serve") into manifest; a kind this version does not
 * know is skipped. */
static int TakeServeLine(char **fields, int count, ReleaseManifest *manifest)
{
    if (count < 2) return 0;
    int kind = 0;
    for (int k = SERVED_PACKAGE; k <= SERVED_PATCH; k++)
        if (strcmp(fields[1], kServedKinds[k]) == 0) kind = k;
    // Decided before the record and the field count are looked at, so a later kind may name an
    // unknown record or have other fields. Its line must still split into at most MAX_FIELDS.
    if (kind == 0) return 1;
    int record = UPD_RecordIndex(fields[0]);
    // The counts leave out "serve": record, kind, name, size and digest make five, and a patch's
    // from makes six.
    if (record < 0 || count != (kind == SERVED_PATCH ? 6 : 5)) return 0;
    if (manifest->servedCount == UPD_MANIFEST_SERVED_CAPACITY) return 0;
    // The entry is filled in place but counted only at the end, so one that fails midway stays
    // outside servedCount.
    ManifestServed *served = &manifest->served[manifest->servedCount];
    memset(served, 0, sizeof *served);
    served->record = record;
    served->kind = (ServedKind)kind;
    if (!UPD_IsBareFileName(fields[2]) || strlen(fields[2]) >= sizeof served->name) return 0;
    memcpy(served->name, fields[2], strlen(fields[2]) + 1);
    if (!ParseNumber(fields[3], &served->size) || !ParseSha256(fields[4], served->sha256))
        return 0;
    if (kind == SERVED_PATCH && !ParseSha256(fields[5], served->from)) return 0;
    manifest->servedCount++;
    return 1;
}

/* Takes one mirror line's fields (after "mirror"): a base URL over http or https, ending in
 * "/" so that a file's address is the base and its name, with no space or control byte. */
static int TakeMirrorLine(char **fields, int count, ReleaseManifest *manifest)
{
    if (count != 1 || manifest->mirrorCount == UPD_MIRROR_CAPACITY) return 0;
    const char *url = fields[0];
    size_t length = strlen(url);
    int scheme = strncmp(url, "http://", 7) == 0 ? 7 : strncmp(url, "https://", 8) == 0 ? 8 : 0;
    if (scheme == 0 || length <= (size_t)scheme + 1 || length >= UPD_MIRROR_URL_CAPACITY ||
        url[length - 1] != '/')
        return 0;
    // Without the cast, bytes above 0x7f would be negative where char is signed and would be
    // refused as control bytes.
    for (size_t i = 0; i < length; i++)
        if ((unsigned char)url[i] <= ' ' || url[i] == 0x7f) return 0;
    memcpy(manifest->mirrors[manifest->mirrorCount++], url, length + 1);
    return 1;
}

int UPD_ParseManifest(const char *text, size_t length, ReleaseManifest *manifest)
{
    // The line readers rely on this: counts start at 0, no file is listed, and without a layout
    // line byHash stays 0.
    memset(manifest, 0, sizeof *manifest);
    if (length > UPD_MANIFEST_LIMIT) return 0;
    int seenRelease = 0, seenExpires = 0, seenLayout = 0;
    size_t at = 0;
    for (int lineNumber = 0; at < length; lineNumber++) {
        const char *end = (const char *)memchr(text + at, '\n', length - at);
        if (end == NULL) return 0; /* every line ends with a line feed: a cut text is none */
        size_t lineLength = (size_t)(end - (text + at));
        if (lineLength > 0 && text[at + lineLength - 1] == '\r') lineLength--;
        // Leaves room for the terminator, so 511 bytes is the longest line taken. This holds for
        // lines of unknown kinds too.
        if (lineLength >= LINE_CAPACITY) return 0;
        char line[LINE_CAPACITY];
        // Copied because SplitFields writes into the line while text is const.
        memcpy(line, text + at, lineLength);
        line[lineLength] = '\0';
        at = (size_t)(end - text) + 1;
        // A zero byte would end the line early for the string functions and hide the rest:
        // "release 5", a zero byte and more text would read as release 5.
        if (memchr(line, '\0', lineLength) != NULL) return 0;

        if (lineNumber == 0) {
            if (strcmp(line, kFormatLine) != 0) return 0;
            continue;
        }
        /* A line of a kind this version reads must split cleanly; any other is skipped. */
        size_t keyword = strcspn(line, " ");
        static const char *const kKnown[] = {"release", "expires", "layout", "file", "serve",
                                             "mirror"};
        int known = 0;
        // Length and characters must both match, or "files" would pass for "file". An unknown line
        // is skipped unsplit, so double spaces in it do no harm.
        for (const char *name : kKnown)
            known = known || (strlen(name) == keyword && strncmp(line, name, keyword) == 0);
        if (!known) continue;
        char *fields[MAX_FIELDS] = {NULL};
        int count = SplitFields(line, fields);
        if (count < 1) return 0;
        int taken = 1;
        if (strcmp(fields[0], "release") == 0) {
            // The counter rises whether or not the line is valid, so a second release line finds
            // it at 1 and is refused.
            taken = !seenRelease++ && count == 2 && ParseNumber(fields[1], &manifest->release) &&
                    manifest->release >= 1;
        } else if (strcmp(fields[0], "expires") == 0) {
            taken = !seenExpires++ && count == 2 &&
                    UPD_ParseUtcTime(fields[1], &manifest->expires);
            // UPD_ParseUtcTime took exactly 20 characters, so this copy ends with the terminator.
            if (taken) memcpy(manifest->expiresText, fields[1], UPD_EXPIRES_TEXT_CAPACITY);
        } else if (strcmp(fields[0], "layout") == 0) {
            /* A layout this version does not know leaves the plain names to fetch by. */
            taken = !seenLayout++ && count == 2;
            if (taken && strcmp(fields[1], kByHashLayout) == 0) manifest->byHash = 1;
        } else if (strcmp(fields[0], "file") == 0) {
            taken = TakeFileLine(fields + 1, count - 1, manifest);
        } else if (strcmp(fields[0], "serve") == 0) {
            taken = TakeServeLine(fields + 1, count - 1, manifest);
        } else if (strcmp(fields[0], "mirror") == 0) {
            taken = TakeMirrorLine(fields + 1, count - 1, manifest);
        }
        if (!taken) return 0;
    }
    // An empty text gets here without a line read and fails. Whether the expiry has passed is not
    // judged here.
    return seenRelease == 1 && seenExpires == 1;
}

/* Appends to text (capacity bytes) at *length; 0 when it does not fit. */
__attribute__((format(printf, 4, 5))) static int Append(char *text, int capacity, int *length, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int added = vsnprintf(text + *length, (size_t)(capacity - *length), format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the text needed, so a value that reaches the room left means it
    // was cut. *length then stays as it was.
    if (added < 0 || added >= capacity - *length) return 0;
    *length += added;
    return 1;
}

// Records and kinds are used as table indexes without a check, so the caller must have set valid
// ones.
int UPD_WriteManifest(const ReleaseManifest *manifest, char *text, int capacity)
{
    if (capacity < 1) return -1;
    // The one byte more is for the terminator: the text itself may reach UPD_MANIFEST_LIMIT, the
    // most UPD_ParseManifest takes.
    if (capacity > UPD_MANIFEST_LIMIT + 1) capacity = UPD_MANIFEST_LIMIT + 1;
    int length = 0;
    char expires[UPD_EXPIRES_TEXT_CAPACITY];
    UPD_FormatUtcTime(manifest->expires, expires);
    int fits = Append(text, capacity, &length, "%s\nrelease %lld\nexpires %s\n", kFormatLine,
                      manifest->release, expires);
    if (fits && manifest->byHash)
        fits = Append(text, capacity, &length, "layout %s\n", kByHashLayout);
    char sha[UPD_SHA256_TEXT_CAPACITY], from[UPD_SHA256_TEXT_CAPACITY];
    // The catalogue ends at a record without a name, and its index is also the index into files.
    for (int i = 0; fits && UpdateCatalogue[i].name != NULL; i++) {
        const ManifestFile *file = &manifest->files[i];
        if (!file->listed) continue;
        UPD_Sha256ToText(file->sha256, sha);
        fits = Append(text, capacity, &length, "file %s %lld %s\n", UpdateCatalogue[i].name,
                      file->size, sha);
    }
    for (int i = 0; fits && i < manifest->servedCount; i++) {
        const ManifestServed *served = &manifest->served[i];
        UPD_Sha256ToText(served->sha256, sha);
        fits = Append(text, capacity, &length, "serve %s %s %s %lld %s",
                      UpdateCatalogue[served->record].name, kServedKinds[served->kind],
                      served->name, served->size, sha);
        // Only a patch has a further field, so the line feed is appended separately after it.
        if (fits && served->kind == SERVED_PATCH) {
            UPD_Sha256ToText(served->from, from);
            fits = Append(text, capacity, &length, " %s", from);
        }
        if (fits) fits = Append(text, capacity, &length, "\n");
    }
    for (int i = 0; fits && i < manifest->mirrorCount; i++)
        fits = Append(text, capacity, &length, "mirror %s\n", manifest->mirrors[i]);
    if (!fits) {
        // Empties the text, so that a manifest cut short is not left in the buffer.
        text[0] = '\0';
        return -1;
    }
    return length;
}

// from is read only for SERVED_PATCH and may be NULL for other kinds. The result points into
// manifest and lasts no longer than it does.
const ManifestServed *UPD_FindServed(const ReleaseManifest *manifest, int record,
                                     ServedKind kind, const unsigned char *from)
{
    for (int i = 0; i < manifest->servedCount; i++) {
        const ManifestServed *served = &manifest->served[i];
        if (served->record != record || served->kind != kind) continue;
        if (kind == SERVED_PATCH && memcmp(served->from, from, UPD_SHA256_SIZE) != 0) continue;
        return served;
    }
    return NULL;
}

void UPD_ServedFetchName(const ReleaseManifest *manifest, const ManifestServed *served,
                         char *name, int capacity)
{
    if (!manifest->byHash) {
        UPD_FormatString(name, capacity, "%s", served->name);
        return;
    }
    // The name is made from the digest's bytes, so it is in lower case even when the manifest
    // spelled the digest in capitals.
    char sha[UPD_SHA256_TEXT_CAPACITY];
    UPD_Sha256ToText(served->sha256, sha);
    UPD_FormatString(name, capacity, "%s/%s", UPD_BY_HASH_FOLDER, sha);
}
