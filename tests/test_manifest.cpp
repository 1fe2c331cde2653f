// The release manifest's text, written as qv_publish writes it and read as the updater reads
// it: what a manifest must hold to be read at all, and what a later version may add.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/digest.h"
#include "catalogue/manifest.h"

namespace {

// Takes manifests through the writer and the parser and checks both the text and the structure
// that come out. Sample fills a structure, Written turns it into text and Parses reads text back;
// the tests either compare such a round trip or start from a short valid head and vary it. The
// conversion of UTC times and the running digest are tested here as well. The running digest is
// state shared between calls, so each check needs a start, then its feeds, then the comparison.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// A manifest of release 7 with every record listed and one file of each kind served.
ReleaseManifest Sample()
{
    ReleaseManifest manifest;
    // Zeroing sets the counts that are raised below to 0, and byHash too. It also clears the bytes
    // behind each name, which the round trip compares with memcmp, so leftovers there would make
    // equal manifests look different.
    memset(&manifest, 0, sizeof manifest);
    manifest.release = 7;
    // Just the seconds are set and expiresText stays empty, so the expiry in the written text has
    // to be formed from the number.
    EXPECT_TRUE(UPD_ParseUtcTime("2027-03-14T12:30:05Z", &manifest.expires));
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        manifest.files[i].listed = 1;
        manifest.files[i].size = 1000 + i;
        // Each record gets its own size and fill byte, 1000 and 0x10 for record 0, 1001 and 0x11
        // for record 1, so entries that changed places would fail the comparison.
        memset(manifest.files[i].sha256, 0x10 + i, UPD_SHA256_SIZE);
    }
    // Other tests use these rows by position: served[3] is the archive pak6.zip and served[4] the
    // patch. The record numbers are deliberately unsorted here, so the round trip also shows that
    // the order of the list is kept.
    const struct {
        int record;
        ServedKind kind;
        const char *name;
    } served[] = {{1, SERVED_INSTALLER, "quorvalin_setup_101.exe"},
                  {0, SERVED_BROWSER, "qv_upd.exe"},
                  {2, SERVED_PACKAGE, "pak4.pak"},
                  {3, SERVED_ARCHIVE, "pak6.zip"},
                  {2, SERVED_PATCH, "pak4.0123.qvdelta"}};
    for (const auto &s : served) {
        ManifestServed *entry = &manifest.served[manifest.servedCount++];
        entry->record = s.record;
        entry->kind = s.kind;
        strcpy(entry->name, s.name);
        entry->size = 77;
        memset(entry->sha256, 0xee, UPD_SHA256_SIZE);
        // A source digest belongs to patches alone; for the other kinds the field stays zero and a
        // line that carries one is refused.
        if (s.kind == SERVED_PATCH) memset(entry->from, 0x12, UPD_SHA256_SIZE);
    }
    strcpy(manifest.mirrors[manifest.mirrorCount++], "https://cdn.example.net/QV13/");
    strcpy(manifest.mirrors[manifest.mirrorCount++], "http://127.0.0.1:8080/mirror/QV13/");
    return manifest;
}

std::string Written(const ReleaseManifest &manifest)
{
    // The static buffer is written again by every call, so the text is handed back as a string of
    // its own.
    static char text[UPD_MANIFEST_LIMIT + 1];
    int length = UPD_WriteManifest(&manifest, text, sizeof text);
    EXPECT_GT(length, 0);
    // A failed write gives -1, which as a size_t would be a huge length; it becomes an empty
    // string instead.
    return std::string(text, length > 0 ? (size_t)length : 0);
}

bool Parses(const std::string &text, ReleaseManifest *manifest = nullptr)
{
    static ReleaseManifest scratch;
    // The length is passed along with the text, so a NUL byte inside it reaches the parser instead
    // of ending the text early.
    return UPD_ParseManifest(text.data(), text.size(), manifest ? manifest : &scratch) == 1;
}

TEST(Manifest, WhatIsWrittenReadsBackTheSame)
{
    const ReleaseManifest sample = Sample();
    const std::string text = Written(sample);
    // rfind with position 0 can match at the very start alone, so this tests a prefix: format
    // line, release, expiry and first file line in that order.
    EXPECT_EQ(text.rfind("qv-release-manifest 1\nrelease 7\nexpires 2027-03-14T12:30:05Z\n"
                         "file qv_upd.exe 1000 ",
                         0),
              0u);
    std::string from;
    // The patch's source is 32 bytes of 0x12, which written in hex is "12" 32 times, 64 digits.
    for (int i = 0; i < UPD_SHA256_SIZE; i++) from += "12";
    EXPECT_NE(text.find("\nserve pak4.pak patch pak4.0123.qvdelta 77 " +
                        std::string(64, 'e') + " " + from + "\n"),
              std::string::npos);
    ReleaseManifest read;
    ASSERT_TRUE(Parses(text, &read));
    EXPECT_EQ(read.release, 7);
    EXPECT_STREQ(read.expiresText, "2027-03-14T12:30:05Z");
    EXPECT_EQ(read.expires, sample.expires);
    EXPECT_EQ(read.servedCount, sample.servedCount);
    EXPECT_EQ(memcmp(read.files, sample.files, sizeof read.files), 0);
    // Entries are compared as raw bytes up to servedCount, so the reader too must leave the rest
    // of each name, and the source of anything but a patch, zero.
    EXPECT_EQ(memcmp(read.served, sample.served, sizeof read.served[0] * read.servedCount), 0);
    // Mirrors keep their order: it is the order they are tried in.
    EXPECT_NE(text.find("\nmirror https://cdn.example.net/QV13/\n"
                        "mirror http://127.0.0.1:8080/mirror/QV13/\n"),
              std::string::npos);
    ASSERT_EQ(read.mirrorCount, 2);
    EXPECT_STREQ(read.mirrors[0], "https://cdn.example.net/QV13/");
    EXPECT_STREQ(read.mirrors[1], "http://127.0.0.1:8080/mirror/QV13/");
    // The same text again, byte for byte: one format, one writer.
    EXPECT_EQ(Written(read), text);

    // Shares its first two bytes with the listed source and differs after them, so a lookup that
    // compared less than the whole digest would wrongly find the patch.
    const unsigned char other[UPD_SHA256_SIZE] = {0x12, 0x12};
    unsigned char listedFrom[UPD_SHA256_SIZE];
    memset(listedFrom, 0x12, sizeof listedFrom);
    EXPECT_EQ(UPD_FindServed(&read, 2, SERVED_PATCH, other), nullptr);
    const ManifestServed *patch = UPD_FindServed(&read, 2, SERVED_PATCH, listedFrom);
    ASSERT_NE(patch, nullptr);
    EXPECT_STREQ(patch->name, "pak4.0123.qvdelta");
    // Record 4 is listed as a file but nothing is served for it, so the lookup gives null. Kinds
    // other than patches pass NULL as the source.
    EXPECT_EQ(UPD_FindServed(&read, 4, SERVED_ARCHIVE, NULL), nullptr);
}

// Lines a later version may add are skipped; lines this version reads must be exact.
TEST(Manifest, OnlyWellFormedTextsAreRead)
{
    // Complete by itself, as the first row shows, so a row that adds to it is refused for what it
    // adds.
    const std::string head = "qv-release-manifest 1\nrelease 3\nexpires 2027-01-01T00:00:00Z\n";
    const std::string file = "file pak4.pak 12 " + kShaA + "\n";
    // Rows differ from a valid text in one point each. The size 9007199254740993 is 2^53 + 1, the
    // first value past the limit. The NUL row gives its length, 17, because a string built from
    // the literal alone would stop after the 16 characters before the NUL. Unknown words, kinds
    // and layouts are read as true since such lines are skipped.
    const struct {
        const char *what;
        std::string text;
        bool read;
    } cases[] = {
        {"the least manifest", head, true},
        {"CR LF lines", "qv-release-manifest 1\r\nrelease 3\r\nexpires 2027-01-01T00:00:00Z\r\n",
         true},
        {"an unknown line", head + "torrent magnet:?xt=urn:x\n" + file, true},
        {"a mirror", head + "mirror http://example.invalid/QV13/\n", true},
        {"a mirror over https", head + "mirror https://example.invalid/a/QV13/\n", true},
        {"a mirror of another scheme", head + "mirror ftp://example.invalid/QV13/\n", false},
        {"a mirror not ending in /", head + "mirror http://example.invalid/QV13\n", false},
        {"a mirror without a host", head + "mirror http:///\n", false},
        {"a mirror with two fields", head + "mirror http://a/QV13/ http://b/QV13/\n", false},
        {"a mirror with a control byte", head + "mirror http://a/\tQV13/\n", false},
        {"nine mirrors", head + [] {
             std::string lines;
             // The nine addresses, m0 to m8, all differ, so it is their number that is refused and
             // not a repeated mirror.
             for (int i = 0; i < 9; i++) lines += "mirror http://m" + std::to_string(i) + "/\n";
             return lines;
         }(), false},
        {"a serve line of an unknown kind", head + "serve pak4.pak torrent x 1 " + kShaA + "\n",
         true},
        {"no format line", "release 3\nexpires 2027-01-01T00:00:00Z\n", false},
        {"another format", "qv-release-manifest 2\nrelease 3\nexpires 2027-01-01T00:00:00Z\n",
         false},
        {"no release", "qv-release-manifest 1\nexpires 2027-01-01T00:00:00Z\n", false},
        {"release 0", "qv-release-manifest 1\nrelease 0\nexpires 2027-01-01T00:00:00Z\n", false},
        {"release twice", head + "release 4\n", false},
        {"a signed release", "qv-release-manifest 1\nrelease -3\nexpires 2027-01-01T00:00:00Z\n",
         false},
        {"no expiry", "qv-release-manifest 1\nrelease 3\n", false},
        {"an expiry without its zone", "qv-release-manifest 1\nrelease 3\nexpires 2027-01-01T00:00:00\n",
         false},
        {"the last line cut", head + "file pak4.pak 12 " + kShaA, false},
        {"a file line twice", head + file + file, false},
        {"a file of no record", head + "file pak9.pak 12 " + kShaA + "\n", false},
        {"a short SHA-256", head + "file pak4.pak 12 " + kShaA.substr(1) + "\n", false},
        {"a size with a sign", head + "file pak4.pak +12 " + kShaA + "\n", false},
        {"a size past 2^53", head + "file pak4.pak 9007199254740993 " + kShaA + "\n", false},
        {"a served name with a path", head + "serve pak4.pak package ../pak4.pak 12 " + kShaA + "\n",
         false},
        {"a patch without its source", head + "serve pak4.pak patch p.qvdelta 12 " + kShaA + "\n",
         false},
        {"a package with a source", head + "serve pak4.pak package pak4.pak 12 " + kShaA + " " +
                                        kShaB + "\n",
         false},
        {"a layout this version does not know", head + "layout by-colour\n" + file, true},
        {"a layout twice", head + "layout by-hash\nlayout by-hash\n", false},
        {"a layout without its name", head + "layout\n", false},
        {"two spaces", head + "file pak4.pak  12 " + kShaA + "\n", false},
        {"a NUL inside", head + std::string("file pak4.pak 12\0", 17) + "\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Parses(c.text), c.read);
    }
}

// Under the by-hash layout every served file is fetched by its SHA-256, while its line keeps
// the plain name players are shown; a "/" in a served name is still refused, by-hash or not.
TEST(Manifest, ByHashLayoutNamesFilesByTheirDigest)
{
    ReleaseManifest sample = Sample();
    char name[UPD_FETCH_NAME_CAPACITY];
    // Without the layout the name to fetch is the name on the serve line.
    UPD_ServedFetchName(&sample, &sample.served[3], name, sizeof name);
    EXPECT_STREQ(name, "pak6.zip");

    sample.byHash = 1;
    const std::string text = Written(sample);
    EXPECT_EQ(text.rfind("qv-release-manifest 1\nrelease 7\nexpires 2027-03-14T12:30:05Z\n"
                         "layout by-hash\nfile ",
                         0),
              0u);
    EXPECT_NE(text.find("\nserve pak6.pak archive pak6.zip 77 "), std::string::npos);
    ReleaseManifest read;
    ASSERT_TRUE(Parses(text, &read));
    EXPECT_EQ(read.byHash, 1);
    EXPECT_EQ(Written(read), text);
    UPD_ServedFetchName(&read, &read.served[3], name, sizeof name);
    // The archive's digest is 32 bytes of 0xee, so its fetched name ends in 64 times "e". The name
    // in the structure stays pak6.zip, as the next check shows.
    EXPECT_EQ(std::string(name), "by-hash/" + std::string(64, 'e'));
    EXPECT_STREQ(read.served[3].name, "pak6.zip");

    const std::string head = "qv-release-manifest 1\nrelease 3\nexpires 2027-01-01T00:00:00Z\n"
                             "layout by-hash\n";
    // Even the exact form that UPD_ServedFetchName builds is refused on a serve line: that path is
    // derived from the digest and is not taken from the text.
    for (const std::string &served : {"by-hash/" + kShaA, std::string("by-hash/pak4.pak"),
                                      std::string("data/pak4.pak"), std::string("/pak4.pak"),
                                      std::string("by-hash/"), "by-hash/../" + kShaA}) {
        SCOPED_TRACE(served);
        EXPECT_FALSE(Parses(head + "serve pak4.pak package " + served + " 12 " + kShaA + "\n"));
    }
}

TEST(Manifest, NothingOverTheLimitIsReadOrWritten)
{
    // A valid head followed by lines that would be skipped as unknown, until the text is just past
    // the limit, so its size is the one reason to refuse it.
    std::string text = "qv-release-manifest 1\nrelease 3\nexpires 2027-01-01T00:00:00Z\n";
    while (text.size() <= UPD_MANIFEST_LIMIT) text += "# a later version's line\n";
    EXPECT_FALSE(Parses(text));

    ReleaseManifest many = Sample();
    many.servedCount = UPD_MANIFEST_SERVED_CAPACITY;
    // Every entry is a copy of the patch, whose line is long because it carries two digests.
    for (int i = 0; i < many.servedCount; i++) many.served[i] = many.served[4];
    // Twice the limit, so that -1 comes from the limit on a manifest and not from a full buffer.
    static char out[2 * UPD_MANIFEST_LIMIT];
    EXPECT_EQ(UPD_WriteManifest(&many, out, sizeof out), -1);
}

TEST(Manifest, UtcTimesRoundTrip)
{
    // 2000 is a leap year and 2100 is not, so February 29 is a time in one and refused in the
    // other. 951868799 is one second short of 11017 days of 86400 seconds. 2147483648 is 2^31, one
    // more than a signed 32-bit number holds.
    const struct {
        const char *text;
        long long seconds; // -1 = not a time
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T23:59:59Z", 951868799},
        {"2026-12-14T19:52:09Z", 1797277929},
        {"2038-01-19T03:14:08Z", 2147483648LL},
        {"2100-02-29T00:00:00Z", -1},
        {"2027-13-01T00:00:00Z", -1},
        {"2027-04-31T00:00:00Z", -1},
        {"1969-12-31T23:59:59Z", -1},
        {"2027-01-01 00:00:00Z", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        long long seconds = -1;
        EXPECT_EQ(UPD_ParseUtcTime(c.text, &seconds), c.seconds >= 0);
        // A refused text has no seconds to format back.
        if (c.seconds < 0) continue;
        EXPECT_EQ(seconds, c.seconds);
        char text[UPD_EXPIRES_TEXT_CAPACITY];
        UPD_FormatUtcTime(seconds, text);
        EXPECT_STREQ(text, c.text);
    }
}

// The running digest proves a file by SHA-256 as it does by MD5, and a digest of the other
// algorithm never matches.
TEST(Manifest, StreamedSha256MatchesOnlyItsOwnDigest)
{
    // SHA-256 of "abc".
    const char *abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    unsigned char sha[UPD_SHA256_SIZE];
    ASSERT_TRUE(UPD_Sha256FromText(abc, sha));
    ExpectedDigest expected;
    // The expected digest carries its algorithm along with the bytes, which is what lets the MD5
    // stream below be told apart.
    UPD_ExpectSha256(sha, &expected);

    UPD_StreamDigestStart(DIGEST_SHA256);
    // Fed in two pieces, "a" and "bc", to show that the digest depends on the bytes and not on how
    // they were split.
    UPD_StreamDigestFeed("a", 1);
    UPD_StreamDigestFeed("bc", 2);
    EXPECT_TRUE(UPD_StreamDigestMatchesExpected(&expected));

    // A new start drops the bytes fed before, so this stream covers "abd" alone.
    UPD_StreamDigestStart(DIGEST_SHA256);
    UPD_StreamDigestFeed("abd", 3);
    EXPECT_FALSE(UPD_StreamDigestMatchesExpected(&expected));

    // The same 32 bytes asked of an MD5 stream: another algorithm, no match.
    UPD_StreamDigestStart(DIGEST_MD5);
    UPD_StreamDigestFeed("abc", 3);
    EXPECT_FALSE(UPD_StreamDigestMatchesExpected(&expected));

    // The same comparison for bytes already in memory, given in one call with no start or feed.
    EXPECT_TRUE(UPD_BytesMatchExpected("abc", 3, &expected));
    EXPECT_FALSE(UPD_BytesMatchExpected("abd", 3, &expected));
}

} // namespace
