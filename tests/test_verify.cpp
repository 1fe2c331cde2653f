// Installer signatures: keys and signatures made with the real minisign tool, checked in
// both of its forms, and every way a signature can fail to vouch for a file.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sodium.h>

#include "tests/fixtures/zip_fixture.h"
#include "transfer/verify.h"

// Makes real key pairs and signatures with the minisign command and feeds them, whole or altered,
// to the signature checks of transfer/verify.h. The fixture class makes one scratch folder and
// three key pairs for the whole suite; each test signs its own file there, so file names must
// differ between tests. The text helpers swap single lines or the algorithm bytes of a good
// signature, so that a case fails for one known reason. Tables pair each altered input with the
// result and exact reason text expected. Quoted paths go to a shell as they are, so they must hold
// no single quote.
static std::string Quote(const std::string &text) { return "'" + text + "'"; }

// True only when the shell reports exit status 0. Input comes from /dev/null, so a command that
// asks for something meets the end of input instead of hanging the test. The redirections are
// appended to the text, so command should be one simple command.
static bool RunQuiet(const std::string &command)
{
    return system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// Line index (0-based) of text, without its line end.
static std::string Line(const std::string &text, int index)
{
    // Each pass steps just past the next line end. The text must have at least index line ends: a
    // failed find gives npos, and npos + 1 wraps to 0, back at the first line.
    size_t start = 0;
    for (int i = 0; i < index; i++) start = text.find('\n', start) + 1;
    // For a last line without a line end, find gives npos and the huge count makes substr stop at
    // the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// Puts line in place of the line at index and keeps everything around it, the old line end
// included. That line must have a line end: otherwise the last substr starts at npos and throws
// std::out_of_range.
static std::string ReplaceLine(const std::string &text, int index, const std::string &line)
{
    size_t start = 0;
    for (int i = 0; i < index; i++) start = text.find('\n', start) + 1;
    return text.substr(0, start) + line + text.substr(text.find('\n', start));
}

// The base64 line re-encoded with its first two bytes (the algorithm) replaced.
static std::string WithAlgorithm(const std::string &line, const char *algorithm)
{
    unsigned char blob[128];
    size_t length = 0;
    // No characters are ignored and no end pointer is passed, so a stray character anywhere makes
    // the decoding fail and the result is the empty string.
    if (sodium_base642bin(blob, sizeof blob, line.c_str(), line.size(), NULL, &length, NULL,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return "";
    // The key id and the key or signature bytes after the algorithm stay as they were. If the line
    // already had this algorithm, the result equals the input, which the tests use to ask which
    // form a signature has.
    memcpy(blob, algorithm, 2);
    char encoded[256];
    sodium_bin2base64(encoded, sizeof encoded, blob, length, sodium_base64_VARIANT_ORIGINAL);
    return encoded;
}

// Both branches build a std::string because the conditional operator needs one common type. The
// text must not hold CR LF already, or its line ends would get a second CR.
static std::string WithCrLf(const std::string &text)
{
    std::string result;
    for (char c : text) result += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return result;
}

// Everything shared is static because the keys are made once per suite, before any test object
// exists. The tests only read these members after that.
class VerifyTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // sodium_init gives 0 the first time and 1 when the library is already set up; only a
        // negative value is a failure.
        ASSERT_GE(sodium_init(), 0);
        dir = Fixture_MakeTempDir();
        ASSERT_FALSE(dir.empty());
        for (const char *name : {"a", "b", "c"}) {
            std::string base = dir + "/" + name;
            // -W makes a key without a password, which nobody could type here, and -f overwrites
            // existing key files.
            ASSERT_TRUE(RunQuiet("minisign -G -W -f -p " + Quote(base + ".pub") + " -s " +
                            Quote(base + ".key")))
                << "minisign must be installed";
        }
        keyA = Line(Fixture_ReadFile(dir + "/a.pub"), 1);
        keyB = Line(Fixture_ReadFile(dir + "/b.pub"), 1);
        keyC = Line(Fixture_ReadFile(dir + "/c.pub"), 1);
    }

    static void TearDownTestSuite() { Fixture_RemoveTree(dir); }

    // Signs file with key "a" or "b"; legacy selects the whole-file "Ed" form.
    static std::string Sign(const std::string &file, const char *key, bool legacy)
    {
        std::string signature = file + ".minisig";
        // Every signature of one file goes to the same path. Removing the earlier one first means
        // that a failed minisign run cannot hand back the text of the previous call, perhaps of
        // another key or form. Callers keep the returned text, not the path.
        unlink(signature.c_str());
        EXPECT_TRUE(RunQuiet(std::string("minisign -S -W") + (legacy ? " -l" : "") + " -s " +
                        Quote(dir + "/" + key + ".key") + " -x " + Quote(signature) + " -m " +
                        Quote(file)));
        return Fixture_ReadFile(signature);
    }

    // Returns what UPD_VerifySignature returns, or -1 when the file does not open, which matches
    // neither the 1 nor the 0 the tests expect. The open is checked with EXPECT because a gtest
    // ASSERT can only stand in a function returning void. A null reason means the caller does not
    // want the text.
    static int Verify(const std::string &file, const char *signature, const char *key,
                      std::string *reason)
    {
        FILE *stream = fopen(file.c_str(), "rb");
        EXPECT_NE(stream, nullptr);
        if (stream == NULL) return -1;
        char text[UPD_REASON_CAPACITY] = "";
        int result = UPD_VerifySignature(stream, signature, key, text, sizeof text);
        fclose(stream);
        if (reason != NULL) *reason = text;
        return result;
    }

    static std::string dir, keyA, keyB, keyC;
};

std::string VerifyTest::dir, VerifyTest::keyA, VerifyTest::keyB, VerifyTest::keyC;

TEST_F(VerifyTest, SignatureVouchesOnlyForTheSignedFileAndKey)
{
    const std::string file = dir + "/setup.exe";
    const std::string payload = "#!/bin/sh\necho installed \"$@\"\n" + Fixture_Noise(300000, 9);
    ASSERT_TRUE(Fixture_WriteFile(file, payload));
    const std::string hashed = Sign(file, "a", false);
    const std::string legacy = Sign(file, "a", true);
    const std::string foreign = Sign(file, "b", false);
    // Re-encoding with the expected algorithm must change nothing. Without these two checks, a
    // minisign with another default could make both signatures the same form and the cases below
    // would cover one form twice.
    ASSERT_EQ(WithAlgorithm(Line(hashed, 1), "ED"), Line(hashed, 1)) << "not the prehashed form";
    ASSERT_EQ(WithAlgorithm(Line(legacy, 1), "Ed"), Line(legacy, 1)) << "not the legacy form";

    // Same length as the signed payload, so the size alone cannot give the change away.
    const std::string changed = payload.substr(0, payload.size() - 1) + "!";
    // Keeps the "trusted comment: " prefix, so the line still parses and the refusal has to come
    // from the global signature.
    const std::string otherComment = "trusted comment: timestamp:0\tfile:setup.exe";
    // A full key is 42 bytes in 56 base64 characters: 2 of algorithm, 8 of key id and 32 of key.
    // The first 52 characters still decode, to 39 bytes, so it is the length that is refused and
    // not the encoding.
    const std::string shortKey = keyA.substr(0, 52);

    // Each bad case breaks one thing, so its reason shows which check caught it. The signature by
    // key b is genuine and for the same file, so it must be refused for its key and not for its
    // content. The signature relabelled "Ed" has intact bytes, but they sign a hash of the file,
    // while the legacy form is checked against the file itself.
    const struct {
        const char *what;
        std::string content;
        std::string signature;
        std::string key;
        const char *reason; // NULL = valid
    } cases[] = {
        {"prehashed form", payload, hashed, keyA, NULL},
        {"legacy form", payload, legacy, keyA, NULL},
        {"CR LF line ends", payload, WithCrLf(hashed), keyA, NULL},
        {"no key configured", payload, hashed, "", "no publisher key configured"},
        {"key not base64", payload, hashed, "RW!!not-base64", "publisher key unreadable"},
        {"key of a wrong length", payload, hashed, shortKey, "publisher key unreadable"},
        {"key of another algorithm", payload, hashed, WithAlgorithm(keyA, "XX"),
         "publisher key unreadable"},
        {"no signature text", payload, "", keyA, "no signature"},
        {"one line only", payload, Line(hashed, 0) + "\n", keyA, "signature unreadable"},
        {"signature line garbled", payload, ReplaceLine(hashed, 1, "RUR+not*base64"), keyA,
         "signature unreadable"},
        {"trusted comment missing", payload, ReplaceLine(hashed, 2, "comment: x"), keyA,
         "signature unreadable"},
        {"global signature cut", payload, ReplaceLine(hashed, 3, Line(hashed, 3).substr(0, 40)),
         keyA, "signature unreadable"},
        {"unknown algorithm", payload, ReplaceLine(hashed, 1, WithAlgorithm(Line(hashed, 1), "EX")),
         keyA, "unknown signature algorithm"},
        {"another key", payload, foreign, keyA, "signed by another key"},
        {"changed file, prehashed", changed, hashed, keyA, "file does not match its signature"},
        {"changed file, legacy", changed, legacy, keyA, "file does not match its signature"},
        {"shortened file", payload.substr(1), hashed, keyA, "file does not match its signature"},
        {"form switched to legacy", payload,
         ReplaceLine(hashed, 1, WithAlgorithm(Line(hashed, 1), "Ed")), keyA,
         "file does not match its signature"},
        {"trusted comment altered", payload, ReplaceLine(hashed, 2, otherComment), keyA,
         "trusted comment does not match its signature"},
        {"trusted comment altered, legacy", payload, ReplaceLine(legacy, 2, otherComment), keyA,
         "trusted comment does not match its signature"},
    };
    // The content goes to a second path, so setup.exe keeps the signed payload for the checks
    // after the loop. The good cases also show that verifying ignores the file name: the signature
    // was made for setup.exe and is accepted for verified.exe. Comparing names is left to
    // UPD_SignatureNamesFile.
    const std::string target = dir + "/verified.exe";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Fixture_WriteFile(target, c.content));
        std::string reason;
        EXPECT_EQ(Verify(target, c.signature.c_str(), c.key.c_str(), &reason),
                  c.reason == NULL ? 1 : 0);
        if (c.reason != NULL) {
            EXPECT_EQ(reason, c.reason);
        }
    }

    // Null pointers must give the same reasons as the empty strings in the table.
    std::string reason;
    EXPECT_EQ(Verify(file, NULL, keyA.c_str(), &reason), 0);
    EXPECT_EQ(reason, "no signature");
    EXPECT_EQ(Verify(file, hashed.c_str(), NULL, &reason), 0);
    EXPECT_EQ(reason, "no publisher key configured");
}

// Private memory of this process in bytes (VmData: its heap and every private writable
// mapping, not the pages of a file mapped for reading); 0 when it cannot be read.
static double PrivateBytes(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == NULL) return 0;
    char line[256];
    double kib = 0;
    // Only the VmData line matches the literal text and sets kib; with no such line it stays 0,
    // which callers take as unreadable.
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmData: %lf kB", &kib) == 1) break;
    fclose(status);
    return kib * 1024;
}

// Neither form holds the file in private memory: the prehashed form streams it, the whole-file
// form maps it. Each verifies under a data limit far too small to hold the file, which a
// whole-file read could not.
TEST_F(VerifyTest, LargeFileVerifiesWithoutBeingHeldInMemory)
{
    const size_t kSize = 64u << 20;
    const std::string file = dir + "/large.exe";
    {
        FILE *out = fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::string block = Fixture_Noise(1 << 20, 11);
        for (size_t written = 0; written < kSize; written += block.size()) {
            block[0] = (char)written; // no two blocks alike
            ASSERT_EQ(fwrite(block.data(), 1, block.size(), out), block.size());
        }
        // Buffered bytes may reach the disk only at the close, so a full disk can first show up
        // here.
        ASSERT_EQ(fclose(out), 0);
    }
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "whole-file (Ed)" : "prehashed (ED)");
        const std::string signature = Sign(file, "a", legacy);
        // Output still waiting in stdio buffers would be copied into the child by fork and could
        // then be written twice.
        fflush(NULL);
        // The check runs in a child because the lowered limit would otherwise stay with the whole
        // test program. A gtest failure recorded there would not reach the parent, so the outcome
        // travels as the exit status, and _exit skips the exit handlers inherited from the parent.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            double used = PrivateBytes();
            if (used <= 0) _exit(10);
            // A sanitizer's shadow memory reserves terabytes up front: no cap can be set then.
            if (used > 1e12) _exit(20);
            // What is in use now plus 24 MiB: room for buffers and hashing, but well short of the
            // 64 MiB file.
            rlim_t limit = (rlim_t)used + (24u << 20);
            struct rlimit cap = {limit, limit};
            if (setrlimit(RLIMIT_DATA, &cap) != 0) _exit(11);
            // Proves that the limit bites: an allocation of the file's size has to fail, or a pass
            // below would say nothing about memory.
            void *whole = malloc(kSize);
            if (whole != NULL) _exit(12); // the limit would not have shown a whole-file read
            FILE *stream = fopen(file.c_str(), "rb");
            if (stream == NULL) _exit(13);
            char reason[UPD_REASON_CAPACITY] = "";
            int valid = UPD_VerifySignature(stream, signature.c_str(), keyA.c_str(), reason,
                                            sizeof reason);
            _exit(valid == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // False when a signal ended the child, for example a crash while verifying; its exit
        // status would then mean nothing.
        ASSERT_TRUE(WIFEXITED(status));
        // Skipping returns from the test at once, so the other form is not tried and the large
        // file stays until the suite's folder is removed.
        if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "private memory cannot be capped here";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: not verified; 10-13: the test's own set-up failed";
    }
    unlink(file.c_str());
}

// Two trusted keys while keys are rotated: a signature by either verifies, by a third not;
// a list that is not one or two readable keys trusts nothing.
TEST_F(VerifyTest, KeyListTrustsEitherKey)
{
    const std::string file = dir + "/rotated.exe";
    ASSERT_TRUE(Fixture_WriteFile(file, "#!/bin/sh\necho rotated\n"));
    const std::string byA = Sign(file, "a", false);
    // Signed in the legacy form, so the second key of the list is tried with that form and the
    // first with the prehashed one.
    const std::string byB = Sign(file, "b", true);
    const std::string byC = Sign(file, "c", false);
    const std::string both = keyA + "," + keyB;

    // In the unreadable lists with three keys, an empty entry or a garbled one, the signature is
    // by key a, which stands first and is good. They must still be refused, so a list has to be
    // judged as a whole before any of its keys is trusted.
    const struct {
        const char *what;
        std::string signature;
        std::string keys;
        const char *reason; // NULL = valid
    } cases[] = {
        {"first key of two", byA, both, NULL},
        {"second key of two", byB, both, NULL},
        {"second key, blanks around the comma", byB, keyA + " , " + keyB, NULL},
        {"a third key", byC, both, "signed by another key"},
        {"the second key alone", byB, keyB, NULL},
        {"three keys", byA, both + "," + keyC, "publisher key unreadable"},
        {"an empty second entry", byA, keyA + ",", "publisher key unreadable"},
        {"a garbled second entry", byA, keyA + ",RWQgarbage", "publisher key unreadable"},
        {"only a comma", byA, ",", "publisher key unreadable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        EXPECT_EQ(Verify(file, c.signature.c_str(), c.keys.c_str(), &reason),
                  c.reason == NULL ? 1 : 0);
        if (c.reason != NULL) {
            EXPECT_EQ(reason, c.reason);
        }
    }

    char key[128];
    // Positions count from 0: in a list of two, 1 gives key b without the comma, and 2 is past the
    // end and gives 0.
    EXPECT_EQ(UPD_PublicKeyAt(both.c_str(), 1, key, sizeof key), 1);
    EXPECT_EQ(key, keyB);
    EXPECT_EQ(UPD_PublicKeyAt(both.c_str(), 2, key, sizeof key), 0);
}

// The key id is the one minisign writes into the public key's comment.
TEST_F(VerifyTest, KeyIdAsMinisignShowsIt)
{
    for (const char *name : {"a", "b"}) {
        const std::string comment = Line(Fixture_ReadFile(dir + "/" + name + ".pub"), 0);
        char id[UPD_KEY_ID_CAPACITY] = "";
        ASSERT_EQ(UPD_PublicKeyId(Line(Fixture_ReadFile(dir + "/" + name + ".pub"), 1).c_str(),
                                  id, sizeof id),
                  1);
        // Compares the whole line, so the id must agree in every digit and in letter case.
        EXPECT_EQ(comment, std::string("untrusted comment: minisign public key ") + id);
    }
    char id[UPD_KEY_ID_CAPACITY] = "";
    // The secret key's line is base64 too, so being decodable is not enough to pass as a public
    // key; "RW!!" below fails at the decoding already.
    EXPECT_EQ(UPD_PublicKeyId(Line(Fixture_ReadFile(dir + "/a.key"), 1).c_str(), id, sizeof id),
              0)
        << "a secret key is no public key";
    EXPECT_EQ(UPD_PublicKeyId("RW!!", id, sizeof id), 0);
}

// The file name and time a signature vouches for come from its trusted comment, the line the
// global signature covers, and from nowhere else.
TEST_F(VerifyTest, TrustedCommentNamesFileAndTime)
{
    const std::string file = dir + "/quorvalin_setup.exe";
    ASSERT_TRUE(Fixture_WriteFile(file, "setup\n"));
    const std::string real = Sign(file, "a", false); // minisign's default comment
    // Makes sure that minisign itself sets the file field off with tabs, the layout the cases
    // below copy by hand.
    ASSERT_NE(Line(real, 2).find("\tfile:quorvalin_setup.exe\t"), std::string::npos) << real;

    // Changing the comment breaks the global signature, yet the cases below still expect names and
    // times. The two functions only read the text, so their answers mean something only once
    // UPD_VerifySignature has accepted the same signature.
    auto with = [&](const std::string &comment) { return ReplaceLine(real, 2, comment); };
    // Fields are separated by tabs, and a field counts only when it starts with its label: "build
    // 7", a tab and "file:setup.exe" name the file, while "note file:setup.exe" is a single field
    // and names none. Names must match whole and in case. A timestamp must be digits throughout,
    // so "12x" gives -1 and not 12. In the CR LF case the file field comes last, so a CR left on
    // the line would spoil the name.
    const struct {
        const char *what;
        std::string signature;
        const char *name;
        int names;
        long long timestamp;
    } cases[] = {
        {"minisign's default", with("trusted comment: timestamp:1700000000\tfile:"
                                    "quorvalin_setup.exe\thashed"),
         "quorvalin_setup.exe", 1, 1700000000},
        {"another name", with("trusted comment: timestamp:5\tfile:quorvalin_setup.exe"),
         "qv_upd_setup.exe", 0, 5},
        {"a longer name", with("trusted comment: file:quorvalin_setup.exe.old"),
         "quorvalin_setup.exe", 0, -1},
        {"a shorter name", with("trusted comment: file:quorvalin_setup"), "quorvalin_setup.exe",
         0, -1},
        {"name differs in case", with("trusted comment: file:QUORVALIN_SETUP.EXE"),
         "quorvalin_setup.exe", 0, -1},
        {"file field alone", with("trusted comment: file:setup.exe"), "setup.exe", 1, -1},
        {"file field last", with("trusted comment: build 7\tfile:setup.exe"), "setup.exe", 1, -1},
        {"not a field of its own", with("trusted comment: myfile:setup.exe"), "setup.exe", 0, -1},
        {"space-delimited", with("trusted comment: note file:setup.exe"), "setup.exe", 0, -1},
        {"CR LF line ends", WithCrLf(with("trusted comment: timestamp:42\tfile:setup.exe")),
         "setup.exe", 1, 42},
        {"free text", with("trusted comment: Quorvalin v1.3 update 2"), "setup.exe", 0, -1},
        {"timestamp not a number", with("trusted comment: timestamp:12x\tfile:setup.exe"),
         "setup.exe", 1, -1},
        {"empty timestamp", with("trusted comment: timestamp:\tfile:setup.exe"), "setup.exe", 1,
         -1},
        {"only in the untrusted comment",
         ReplaceLine(with("trusted comment: Quorvalin"), 0,
                     "untrusted comment: timestamp:9\tfile:setup.exe"),
         "setup.exe", 0, -1},
        {"no trusted comment line", with("comment: timestamp:9\tfile:setup.exe"), "setup.exe", 0,
         -1},
        {"no signature", "", "setup.exe", 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The two answers are independent: a bad timestamp does not hide the file name, and a name
        // that does not match does not hide the time.
        EXPECT_EQ(UPD_SignatureNamesFile(c.signature.c_str(), c.name), c.names);
        EXPECT_EQ(UPD_SignatureTimestamp(c.signature.c_str()), c.timestamp);
    }
    EXPECT_EQ(UPD_SignatureNamesFile(real.c_str(), "quorvalin_setup.exe"), 1);
    // minisign stamped this signature during the test, so the exact value is unknown and only a
    // lower bound can be checked.
    EXPECT_GT(UPD_SignatureTimestamp(real.c_str()), 1600000000LL);
    EXPECT_EQ(UPD_SignatureNamesFile(NULL, "setup.exe"), 0);
    EXPECT_EQ(UPD_SignatureTimestamp(NULL), -1);
}
