// The digest cache: what it keeps survives its file, facts and the racy rule decide a hit, a
// damaged or foreign file is trusted in no part and rewritten, and the local digests take
// their answers from it except under -force, -verify and -showfile.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/digest.h"
#include "catalogue/digestcache.h"
#include "catalogue/md5.h"
#include "platform/platform.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/scratch_folder.h"

namespace {

const long long kSecond = 1000000000LL;
const long long kHashedAt = 1700000000LL * kSecond; // the fixed clock of these tests

// Facts of a file last changed well before kHashedAt.
FileFacts OldFacts(void)
{
    FileFacts facts;
    facts.size = 5;
    facts.modified = kHashedAt - 100 * kSecond + 123;
    facts.changed = kHashedAt - 90 * kSecond + 456;
    facts.identity = 1234567;
    facts.volume = 2049;
    return facts;
}

std::vector<unsigned char> Bytes(int length, int first)
{
    std::vector<unsigned char> bytes(length);
    for (int i = 0; i < length; i++) bytes[i] = (unsigned char)(first + i * 7);
    return bytes;
}

// Each test in a scratch folder that is the current folder, where the cache file lives, with
// nothing of the cache read yet.
class DigestCache : public ScratchFolderTest {
protected:
    void SetUp() override
    {
        ScratchFolderTest::SetUp();
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(folder.c_str()), 0);
        UPD_ForgetDigestCache();
    }
    void TearDown() override
    {
        UPD_ForgetDigestCache();
        EXPECT_EQ(chdir(previous), 0);
        ScratchFolderTest::TearDown();
    }
    // Lookup of kind after the cache was read afresh from its file.
    bool Found(const char *path, const FileFacts &facts, CachedDigestKind kind,
               std::vector<unsigned char> *digest = nullptr)
    {
        unsigned char got[32] = {0};
        int found = UPD_CachedDigest(path, &facts, kind, got);
        if (digest != nullptr) digest->assign(got, got + (kind == CACHED_MD5 ? 16 : 32));
        return found == 1;
    }
    void Reread() { UPD_ForgetDigestCache(); }
    char previous[4096];
};

TEST_F(DigestCache, KeptDigestsComeBackFromTheFileForTheSameFactsOnly)
{
    FileFacts facts = OldFacts(), other = OldFacts();
    other.identity = 99;
    std::vector<unsigned char> md5 = Bytes(16, 1), sha = Bytes(32, 2), otherMd5 = Bytes(16, 3);
    UPD_KeepDigest("data/pak4.pak", &facts, kHashedAt, CACHED_MD5, md5.data());
    UPD_KeepDigest("data/pak4.pak", &facts, kHashedAt + kSecond, CACHED_SHA256, sha.data());
    UPD_KeepDigest("quorvalin.exe", &other, kHashedAt, CACHED_MD5, otherMd5.data());
    ASSERT_EQ(UPD_SaveDigestCache(), 1);
    Reread();

    std::vector<unsigned char> got;
    ASSERT_TRUE(Found("data/pak4.pak", facts, CACHED_MD5, &got));
    EXPECT_EQ(got, md5) << "the same facts keep the digest taken first";
    ASSERT_TRUE(Found("data/pak4.pak", facts, CACHED_SHA256, &got));
    EXPECT_EQ(got, sha);
    ASSERT_TRUE(Found("quorvalin.exe", other, CACHED_MD5, &got));
    EXPECT_EQ(got, otherMd5);
    EXPECT_FALSE(Found("quorvalin.exe", other, CACHED_SHA256)) << "never taken";
    EXPECT_FALSE(Found("data/pak5.pak", facts, CACHED_MD5)) << "another path";

    // Any one fact that differs is another state of the file.
    for (int field = 0; field < 5; field++) {
        FileFacts changed = facts;
        if (field == 0) changed.size++;
        if (field == 1) changed.modified++;
        if (field == 2) changed.changed++;
        if (field == 3) changed.identity++;
        if (field == 4) changed.volume++;
        EXPECT_FALSE(Found("data/pak4.pak", changed, CACHED_MD5)) << "field " << field;
    }

    // Kept again with other facts, the entry is replaced whole: its SHA-256 is gone.
    FileFacts rewritten = facts;
    rewritten.size = 6;
    UPD_KeepDigest("data/pak4.pak", &rewritten, kHashedAt, CACHED_MD5, otherMd5.data());
    ASSERT_EQ(UPD_SaveDigestCache(), 1);
    Reread();
    EXPECT_TRUE(Found("data/pak4.pak", rewritten, CACHED_MD5));
    EXPECT_FALSE(Found("data/pak4.pak", rewritten, CACHED_SHA256));
    EXPECT_FALSE(Found("data/pak4.pak", facts, CACHED_MD5));
}

// What the file's lines cannot hold is not kept, and neither is more than it holds; what is
// kept stays readable.
TEST_F(DigestCache, PathsWithBlanksAndEntriesBeyondItsRoomAreNotKept)
{
    FileFacts facts = OldFacts();
    std::vector<unsigned char> md5 = Bytes(16, 7);
    UPD_KeepDigest("data/pak 4.pak", &facts, kHashedAt, CACHED_MD5, md5.data());
    UPD_KeepDigest("", &facts, kHashedAt, CACHED_MD5, md5.data());
    std::vector<std::string> names;
    for (int i = 0; i < 17; i++) names.push_back("file" + std::to_string(i));
    for (const std::string &name : names)
        UPD_KeepDigest(name.c_str(), &facts, kHashedAt, CACHED_MD5, md5.data());
    ASSERT_EQ(UPD_SaveDigestCache(), 1);
    Reread();
    EXPECT_FALSE(Found("data/pak 4.pak", facts, CACHED_MD5));
    EXPECT_FALSE(Found("", facts, CACHED_MD5));
    for (int i = 0; i < 16; i++) EXPECT_TRUE(Found(names[i].c_str(), facts, CACHED_MD5)) << i;
    EXPECT_FALSE(Found(names[16].c_str(), facts, CACHED_MD5)) << "no room left";
}

// A file changed within the margin before its hashing began (or after it) may have been
// written again in the same step of its file system's times: its entry is not trusted.
TEST_F(DigestCache, RacyEntriesAreNotTrusted)
{
    const long long edge = kHashedAt - UPD_RACY_MARGIN_NS;
    const struct {
        long long modified, changed;
        bool trusted;
    } cases[] = {
        {edge - 1, edge - 1, true},
        {edge - 100 * kSecond, edge - 50 * kSecond, true},
        {edge, edge - 1, false},
        {edge - 1, edge, false}, // a time set back by a program does not hide the change
        {kHashedAt, kHashedAt, false},
        {kHashedAt + kSecond, edge - 1, false},
    };
    std::vector<unsigned char> md5 = Bytes(16, 9);
    for (const auto &c : cases) {
        FileFacts facts = OldFacts();
        facts.modified = c.modified;
        facts.changed = c.changed;
        UPD_KeepDigest("data/pak6.pak", &facts, kHashedAt, CACHED_MD5, md5.data());
        ASSERT_EQ(UPD_SaveDigestCache(), 1);
        Reread();
        EXPECT_EQ(Found("data/pak6.pak", facts, CACHED_MD5), c.trusted)
            << (kHashedAt - c.modified) << " / " << (kHashedAt - c.changed) << " ns before";
    }
    // Taken twice with the same facts, the earlier moment counts for both digests.
    FileFacts facts = OldFacts();
    facts.modified = facts.changed = edge - 1;
    UPD_KeepDigest("data/pak6.pak", &facts, kHashedAt, CACHED_SHA256, Bytes(32, 1).data());
    UPD_KeepDigest("data/pak6.pak", &facts, kHashedAt - 1, CACHED_MD5, md5.data());
    EXPECT_FALSE(Found("data/pak6.pak", facts, CACHED_SHA256));
}

// The text of a file with its seal made anew over body.
std::string Sealed(const std::string &body)
{
    unsigned char seal[16];
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, body.data(), body.size());
    MD5Final(seal, &context);
    char text[40];
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", seal[i]);
    return body + "end " + text + "\n";
}

std::string Replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(DigestCache, ADamagedOrForeignFileIsTrustedInNoPartAndRewritten)
{
    FileFacts facts = OldFacts();
    std::vector<unsigned char> md5 = Bytes(16, 5);
    UPD_KeepDigest("data/pak4.pak", &facts, kHashedAt, CACHED_MD5, md5.data());
    UPD_KeepDigest("qv_upd.exe", &facts, kHashedAt, CACHED_MD5, md5.data());
    ASSERT_EQ(UPD_SaveDigestCache(), 1);
    const std::string good = Fixture_ReadFile(UPD_DIGEST_CACHE_FILE);
    const std::string body = good.substr(0, good.rfind("end "));
    const std::string line = body.substr(body.find('\n') + 1);
    const std::string first = line.substr(0, line.find('\n') + 1);
    ASSERT_EQ(first.rfind("data/pak4.pak 5 ", 0), 0u) << good;

    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut in its last line", good.substr(0, good.size() - 5)},
        {"without its seal", body},
        {"a digit changed", Replaced(good, "0", "1")},
        {"another version", Sealed(Replaced(body, "digests 1", "digests 2"))},
        {"an upper-case digest", Sealed(Replaced(body, " 050c", " 050C"))},
        {"a number written otherwise", Sealed(Replaced(body, " 5 ", " 05 "))},
        {"a field too many", Sealed(Replaced(body, first, Replaced(first, "\n", " -\n")))},
        {"a short digest", Sealed(Replaced(body, " 050c", " 0c"))},
        {"a path twice", Sealed(body + first)},
        {"text after the seal", good + "\n"},
        {"too large", Sealed(body + std::string(20000, '#') + "\n")},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(Fixture_WriteFile(UPD_DIGEST_CACHE_FILE, c.text));
        Reread();
        EXPECT_FALSE(Found("data/pak4.pak", facts, CACHED_MD5)) << c.what;
        EXPECT_FALSE(Found("qv_upd.exe", facts, CACHED_MD5)) << c.what;
        // Nothing new kept: the untrusted file is still written anew, whole.
        ASSERT_EQ(UPD_SaveDigestCache(), 1) << c.what;
        EXPECT_EQ(Fixture_ReadFile(UPD_DIGEST_CACHE_FILE), Sealed("qv_upd digests 1\n"))
            << c.what;
    }
    // The unchanged file, and one resealed after an edit this writer would make, are read.
    for (const std::string &text : {good, Sealed(body)}) {
        ASSERT_TRUE(Fixture_WriteFile(UPD_DIGEST_CACHE_FILE, text));
        Reread();
        EXPECT_TRUE(Found("data/pak4.pak", facts, CACHED_MD5));
    }
}

// ---- The local digests through the cache ----------------------------------------------------

// An entry for the file as it is now, hashed long after its last change, that holds a digest
// of other bytes: only a lookup can give that digest back.
void KeepFalseDigests(const char *path, const std::vector<unsigned char> &md5,
                      const std::vector<unsigned char> &sha)
{
    unlink(UPD_DIGEST_CACHE_FILE);
    UPD_ForgetDigestCache();
    FileFacts facts;
    ASSERT_EQ(UPD_FileFacts(path, &facts), 1);
    long long later = UPD_WallClockNanoseconds() + 60 * kSecond;
    UPD_KeepDigest(path, &facts, later, CACHED_MD5, md5.data());
    UPD_KeepDigest(path, &facts, later, CACHED_SHA256, sha.data());
    ASSERT_EQ(UPD_SaveDigestCache(), 1);
    UPD_ForgetDigestCache();
}

TEST_F(DigestCache, LocalDigestsAnswerFromTheCacheUnlessEveryByteIsAsked)
{
    ASSERT_TRUE(Fixture_WriteFile("pak4.pak", "hello"));
    const std::vector<unsigned char> trueMd5 = {0x5d, 0x41, 0x40, 0x2a, 0xbc, 0x4b, 0x2a, 0x76,
                                                0xb9, 0x71, 0x9d, 0x91, 0x10, 0x17, 0xc5, 0x92};
    unsigned char trueSha[32];
    ASSERT_EQ(UPD_Sha256File("pak4.pak", trueSha), 1);
    const std::vector<unsigned char> falseMd5 = Bytes(16, 40), falseSha = Bytes(32, 50);

    const struct {
        const char *what;
        RunOptions options;
        bool fromCache;
    } cases[] = {
        {"no option", RunOptions{}, true},
        {"-force", RunOptions{0, 0, 0, 0, 1, 0, 0}, false},
        {"-verify", RunOptions{0, 0, 0, 0, 0, 1, 0}, false},
        {"-showfile", RunOptions{0, 1, 0, 1, 0, 0, 0}, false}, // silent: its line unprinted
    };
    for (const auto &c : cases) {
        KeepFalseDigests("pak4.pak", falseMd5, falseSha);
        upd_options = c.options;
        UpdateItem item = UpdateItem();
        item.localPath = "pak4.pak";
        ASSERT_EQ(UPD_DigestLocalFile(&item), 1) << c.what;
        EXPECT_EQ(std::vector<unsigned char>(item.localDigest, item.localDigest + 16),
                  c.fromCache ? falseMd5 : trueMd5)
            << c.what;

        KeepFalseDigests("pak4.pak", falseMd5, falseSha);
        const char *paths[] = {"pak4.pak", "missing.pak"};
        unsigned char sha[2][32];
        int read[2];
        EXPECT_EQ(UPD_Sha256FilesCached(paths, NULL, 2, sha, read), 1) << c.what;
        EXPECT_EQ(read[0], 1);
        EXPECT_EQ(read[1], 0);
        EXPECT_EQ(std::vector<unsigned char>(sha[0], sha[0] + 32),
                  c.fromCache ? falseSha : std::vector<unsigned char>(trueSha, trueSha + 32))
            << c.what;
        upd_options = RunOptions{};
    }

    // A cold cache: the file is read, and what was read is kept for the next run, which may
    // trust it once its file is old enough (here: not yet, it was written just now).
    ASSERT_EQ(unlink(UPD_DIGEST_CACHE_FILE), 0);
    UPD_ForgetDigestCache();
    UpdateItem item = UpdateItem();
    item.localPath = "pak4.pak";
    ASSERT_EQ(UPD_DigestLocalFile(&item), 1);
    EXPECT_EQ(std::vector<unsigned char>(item.localDigest, item.localDigest + 16), trueMd5);
    std::string kept = Fixture_ReadFile(UPD_DIGEST_CACHE_FILE);
    EXPECT_NE(kept.find(" 5d41402abc4b2a76b9719d911017c592 -\n"), std::string::npos) << kept;
    UPD_ForgetDigestCache();
    FileFacts facts;
    ASSERT_EQ(UPD_FileFacts("pak4.pak", &facts), 1);
    unsigned char digest[16];
    EXPECT_EQ(UPD_CachedDigest("pak4.pak", &facts, CACHED_MD5, digest), 0) << "racy";
}

} // namespace
