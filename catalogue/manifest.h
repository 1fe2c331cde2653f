/* manifest.h: the signed release manifest's text, read and written here alone: what a player
 * must end with for each catalogue file, and every file served for it, by size and SHA-256.
 *
 * The text is lines ending in "\n" (a "\r" before it is allowed), fields separated by one
 * space:
 *
 *   qv-release-manifest 1
 *   release N                          N: 1 to 2^53, only ever grows
 *   expires YYYY-MM-DDTHH:MM:SSZ       UTC
 *   layout by-hash                     optional: every served file is fetched by its SHA-256,
 *                                      as /QV13/by-hash/SHA256 (an installer's signature as
 *                                      by-hash/SHA256.minisig), a name whose bytes never change
 *   file RECORD SIZE SHA256            one per catalogue record: the file a player ends with
 *   serve RECORD KIND NAME SIZE SHA256 [FROM]
 *                                      a file served under /QV13/NAME for RECORD; KIND is
 *                                      package, archive, installer, browser or patch; a patch
 *                                      has FROM, the SHA-256 of the local file it applies to
 *   mirror URL                         another host's published /QV13/ folder ("http://" or
 *                                      "https://", ending in "/"), in the order to try
 *
 * RECORD is a catalogue record's name ("pak4.pak"), NAME a bare file name, SIZE a decimal
 * byte count (0 to 2^53), each SHA-256 64 lower-case hexadecimal digits. The format line
 * comes first; release and expires once each, layout at most once; other lines, serve lines
 * of kinds and layout lines of layouts this version does not know, are skipped, so that
 * later versions can add to the text. NAME stays the plain name players are shown (and an
 * updater that predates the layout line fetches); the layout only changes the name fetched. */
#ifndef QV_MANIFEST_H
#define QV_MANIFEST_H

#include <stddef.h>

#include "catalogue/catalogue.h"

enum {
    UPD_SHA256_SIZE = 32,
    UPD_SHA256_TEXT_CAPACITY = 65,          /* 64 hex digits and the terminator */
    UPD_MANIFEST_LIMIT = 64 * 1024,         /* bytes of the largest manifest taken */
    UPD_MANIFEST_SERVED_CAPACITY = 512,     /* serve lines one manifest may hold */
    UPD_EXPIRES_TEXT_CAPACITY = 21,         /* "YYYY-MM-DDTHH:MM:SSZ" and the terminator */
    UPD_MIRROR_CAPACITY = 8,                /* mirror lines one manifest may hold */
    UPD_MIRROR_URL_CAPACITY = 256,          /* bytes of a mirror's URL and the terminator */
    UPD_FETCH_NAME_CAPACITY = 80            /* "by-hash/", 64 hex digits, ".minisig", NUL */
};

extern const char UPD_MANIFEST_NAME[];      /* "release.manifest" */
extern const char UPD_BY_HASH_FOLDER[];     /* "by-hash": the folder of files named by hash */

/* What a served file is to the updater. */
enum ServedKind {
    SERVED_PACKAGE = 1,   /* the package as it is, renamed into place */
    SERVED_ARCHIVE = 2,   /* a zip of the package, unpacked into place */
    SERVED_INSTALLER = 3, /* a signed installer that brings the record's new version */
    SERVED_BROWSER = 4,   /* the updater's new version, handed to the browser */
    SERVED_PATCH = 5      /* a patch from the local file whose SHA-256 is `from` */
};

/* The file a player must end with for one catalogue record. */
struct ManifestFile {
    int listed;                           /* 1 when the manifest has its file line */
    long long size;                       /* bytes */
    unsigned char sha256[UPD_SHA256_SIZE];
};

/* One file served for a record. */
struct ManifestServed {
    int record;                           /* index into UpdateCatalogue */
    ServedKind kind;
    char name[UPD_DOWNLOAD_NAME_CAPACITY]; /* its name under /QV13/: a bare file name */
    long long size;                       /* bytes */
    unsigned char sha256[UPD_SHA256_SIZE];
    unsigned char from[UPD_SHA256_SIZE];  /* SERVED_PATCH: the local file it applies to */
};

/* A release manifest as read or as to be written. */
struct ReleaseManifest {
    long long release;                    /* 1 to 2^53 */
    long long expires;                    /* seconds since 1970 (UTC) */
    char expiresText[UPD_EXPIRES_TEXT_CAPACITY]; /* as the text writes it */
    int byHash;                           /* 1 = "layout by-hash": served files are fetched
                                             as by-hash/SHA256; 0 = by their NAME */
    ManifestFile files[UPD_CATALOGUE_RECORDS];   /* by catalogue index */
    ManifestServed served[UPD_MANIFEST_SERVED_CAPACITY];
    int servedCount;
    char mirrors[UPD_MIRROR_CAPACITY][UPD_MIRROR_URL_CAPACITY]; /* base URLs, in order */
    int mirrorCount;                      /* 0 = none: the compiled-in hosts alone */
};

/* Reads length bytes of text (need not be terminated) into manifest. 1 when it is a
 * manifest of this format: the format line first, release and expires once each and valid,
 * every file and known serve line well formed, naming a catalogue record, at most one file
 * line per record; 0 otherwise (manifest then undefined). */
int UPD_ParseManifest(const char *text, size_t length, ReleaseManifest *manifest);

/* Writes manifest as its text into text (capacity bytes, terminated): the format line,
 * release, expires (from manifest->expires), the listed file lines in catalogue order, then
 * the serve lines in order. Returns the text's length, or -1 when it does not fit in
 * capacity or in UPD_MANIFEST_LIMIT bytes. */
int UPD_WriteManifest(const ReleaseManifest *manifest, char *text, int capacity);

/* The first serve line of kind for record (for SERVED_PATCH: whose from is from); NULL when
 * the manifest has none. */
const ManifestServed *UPD_FindServed(const ReleaseManifest *manifest, int record,
                                     ServedKind kind, const unsigned char *from);

/* The name under /QV13/ that served is fetched by (capacity bytes, at least
 * UPD_FETCH_NAME_CAPACITY): "by-hash/<its SHA-256>" when the manifest has the by-hash layout,
 * its plain NAME otherwise. */
void UPD_ServedFetchName(const ReleaseManifest *manifest, const ManifestServed *served,
                         char *name, int capacity);

/* Writes the 32 bytes of sha256 as 64 lower-case hexadecimal digits and a terminator. */
void UPD_Sha256ToText(const unsigned char *sha256, char *text);

/* Reads exactly 64 hexadecimal digits (either case) at text into sha256. 1 when it could. */
int UPD_Sha256FromText(const char *text, unsigned char *sha256);

/* Writes seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ" into text (at least
 * UPD_EXPIRES_TEXT_CAPACITY bytes). */
void UPD_FormatUtcTime(long long seconds, char *text);

/* Reads "YYYY-MM-DDTHH:MM:SSZ" (years 1970 to 9999) into *seconds. 1 when valid. */
int UPD_ParseUtcTime(const char *text, long long *seconds);

#endif
