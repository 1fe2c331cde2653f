/* sigtext.cpp: writes and reads the texts the update server holds beside the files: the
 * signature text with its patch offers, the patch names they lead to, and the name text. */
#include "catalogue/sigtext.h"

#include <assert.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "base/console.h"

// Converts between raw digests and the line-based texts built from them. The writer puts a digest
// line first and patch offers after it; the finder skips that first line and checks each later one
// until an offer matches. Both sides share the hex conversions, and a patch's file name is built
// from the same hex form, so a digest matched in an offer leads straight to its file. No state is
// kept between calls: results go into the caller's buffers.
enum {
    HEX_DIGITS = 2 * UPD_DIGEST_SIZE,
    /* "delta " + 32 hex digits + " " + at most 13 decimal digits (2^40) + "\n", and a NUL */
    OFFER_LINE_CAPACITY = 6 + HEX_DIGITS + 1 + 13 + 1 + 1
};

int UPD_ParseDigestText(const char *text, unsigned char *digest)
{
    // A NUL is no hex digit, so a short text fails here before anything past its end is read, and
    // digest stays untouched.
    for (int i = 0; i < HEX_DIGITS; i++)
        if (!isxdigit((unsigned char)text[i])) return 0;
    for (int i = 0; digest != NULL && i < UPD_DIGEST_SIZE; i++) {
        unsigned value = 0;
        sscanf(text + 2 * i, "%2x", &value);
        digest[i] = (unsigned char)value;
    }
    return 1;
}

void UPD_DigestToText(const unsigned char *digest, char *text)
{
    // Each pair's NUL is overwritten by the next pair; the last one lands at text[32].
    for (int i = 0; i < UPD_DIGEST_SIZE; i++)
        UPD_FormatString(text + 2 * i, 3, "%02x", digest[i]);
}

int UPD_FindPatchOffer(const char *text, const unsigned char *from, long long *size)
{
    const char *line = strchr(text, '\n');
    while (line != NULL) {
        line++;
        const char *end = line + strcspn(line, "\r\n");
        unsigned char digest[UPD_DIGEST_SIZE];
        // The fixed part takes 6 + 32 + 1 = 39 characters, so the length test must come first: it
        // keeps the reads through field inside the line.
        const char *field = line + 6;
        /* "delta " + 32 hex digits + " " + 1 to 13 decimal digits, and nothing more. */
        if (end - line > 39 && strncmp(line, "delta ", 6) == 0 &&
            UPD_ParseDigestText(field, digest) && field[HEX_DIGITS] == ' ' &&
            memcmp(digest, from, UPD_DIGEST_SIZE) == 0) {
            const char *digits = field + HEX_DIGITS + 1;
            long long value = 0;
            int count = 0;
            // The digit limit keeps value below 10^14, so it cannot overflow; a longer run stops
            // short of end and is refused below.
            while (digits + count < end && isdigit((unsigned char)digits[count]) && count < 14)
                value = value * 10 + (digits[count++] - '0');
            if (digits + count == end && count > 0 && value > 0 && value <= (1LL << 40)) {
                *size = value;
                return 1;
            }
        }
        // A malformed offer does not end the search; a later line for the same digest can still
        // match.
        line = strchr(line, '\n');
    }
    return 0;
}

int UPD_WriteSignatureText(char *text, const unsigned char *digest, const char *fileName,
                           const PatchOffer *offers, int count)
{
    char hex[HEX_DIGITS + 1];
    UPD_DigestToText(digest, hex);
    UPD_FormatString(text, UPD_SIGNATURE_CAPACITY, "%s  %s\n", hex, fileName);
    size_t used = strlen(text);
    int written = 0;
    for (; written < count; written++) {
        char line[OFFER_LINE_CAPACITY];
        UPD_DigestToText(offers[written].from, hex);
        UPD_FormatString(line, sizeof line, "delta %s %lld\n", hex, offers[written].size);
        size_t length = strlen(line);
        // The first offer that does not fit ends the list, so the result counts a leading run of
        // offers, and text stays terminated after the last whole line.
        if (used + length > UPD_SIGNATURE_CAPACITY - 1) break;
        memcpy(text + used, line, length + 1);
        used += length;
    }
    return written;
}

void UPD_PatchFileName(const char *signatureFile, const unsigned char *from, char *name,
                       int capacity)
{
    char hex[HEX_DIGITS + 1];
    UPD_DigestToText(from, hex);
    // The stem of "app.sig" is "app"; a name without a dot is used whole.
    UPD_FormatString(name, capacity, "%.*s.%s.qvdelta", (int)strcspn(signatureFile, "."),
                     signatureFile, hex);
}

void UPD_NameTextFile(const char *signatureFile, char *name, int capacity)
{
    UPD_FormatString(name, capacity, "%.*s.txt", (int)strcspn(signatureFile, "."),
                     signatureFile);
}

void UPD_WriteNameText(char *text, int capacity, const char *name)
{
    UPD_FormatString(text, capacity, "%s\n", name);
}

void UPD_CutNameText(char *text, int capacity)
{
    assert(capacity >= 1);
    for (int i = 0; i < capacity; i++) {
        if (text[i] == ' ' || text[i] == '\n' || text[i] == '\r') {
            text[i] = '\0';
            break;
        }
    }
    // Ends the text even when no separator was found and the bytes fill the buffer.
    text[capacity - 1] = '\0';
}
