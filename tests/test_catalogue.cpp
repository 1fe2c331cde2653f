// The built-in catalogue and the rules for the names in it: executables, bare file names
// from the server, and stems.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "catalogue/catalogue.h"

namespace {

// The walk follows the table as its users must, by looking for the record whose name is NULL, and
// compares each record found with the row at the same index. A record added, dropped or moved
// therefore fails here, and the expected rows have to change along with the catalogue.
TEST(Catalogue, FiveNamedRecordsInOrderThenTheEnd)
{
    const struct {
        const char *name;
        ItemKind kind;
        const char *signatureFile, *downloadName, *localPath, *description;
    } expected[] = {
        {"qv_upd.exe", ITEM_SELF, "qv_upd.md5", "", "qv_upd.exe", "Quorvalin v1.3 Auto-Updater"},
        {"quorvalin.exe", ITEM_EXECUTABLE, "qv_win32.md5", "", "quorvalin.exe",
         "Quorvalin v1.3 Binary"},
        {"pak4.pak", ITEM_PACKAGE, "pak4.md5", "pak4.pak", "data/pak4.pak",
         "Widescreen HUD, Script Fixes, etc."},
        {"pak6.pak", ITEM_ZIPPED_PACKAGE, "pak6.md5", "pak6.zip", "data/pak6.pak",
         "Map Updates (Recommended)"},
        {"pak5.pak", ITEM_ZIPPED_PACKAGE, "pak5.md5", "pak5.zip", "data/pak5.pak",
         "32-bit Textures (Optional)"},
    };
    // Declared outside the loop because its end value is checked too: a table that ends early
    // would pass every comparison inside the loop and fail only on the count.
    int walked = 0;
    for (; UpdateCatalogue[walked].name != NULL; walked++) {
        // This has to be fatal and come before the row is read: with a sixth named record,
        // expected[5] would lie past the end of the array.
        ASSERT_LT(walked, 5) << "the walk runs past the fifth record";
        const UpdateItem &item = UpdateCatalogue[walked];
        const auto &want = expected[walked];
        EXPECT_STREQ(item.name, want.name) << "record " << walked;
        EXPECT_EQ(item.kind, want.kind) << "record " << walked;
        EXPECT_STREQ(item.signatureFile, want.signatureFile) << "record " << walked;
        EXPECT_STREQ(item.downloadName, want.downloadName) << "record " << walked;
        EXPECT_STREQ(item.localPath, want.localPath) << "record " << walked;
        EXPECT_STREQ(item.description, want.description) << "record " << walked;
        // The built-in table starts with an empty signature and an all-zero local digest.
        EXPECT_STREQ(item.signature, "") << "record " << walked;
        const unsigned char zeros[UPD_DIGEST_SIZE] = {0};
        EXPECT_EQ(memcmp(item.localDigest, zeros, sizeof zeros), 0) << "record " << walked;
    }
    EXPECT_EQ(walked, 5);
    // The record count includes the terminator: five named records and the one with the NULL name
    // make 6.
    EXPECT_EQ(UPD_CATALOGUE_RECORDS, 6);
}

// One text is the updater's own name, its path, and the target handed to the browser.
TEST(Catalogue, SelfNameIsRecordZero)
{
    EXPECT_STREQ(UPD_SELF_NAME, "qv_upd.exe");
    // EXPECT_EQ on C strings compares addresses, not characters, so name and localPath must both
    // point at the very text of UPD_SELF_NAME; an equal copy would fail.
    EXPECT_EQ(UpdateCatalogue[0].name, UPD_SELF_NAME);
    EXPECT_EQ(UpdateCatalogue[0].localPath, UPD_SELF_NAME);
}

// The extension is found anywhere in the text, so "setup.exe.bak" counts, but only in all lower or
// all upper case: "setup.Exe" gives 0. The dot is part of it, so "exe" alone gives 0.
TEST(Catalogue, NamesExecutable)
{
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"qv_upd.exe", 1}, {"QUORVALIN.EXE", 1}, {"setup.exe.bak", 1}, {"setup.Exe", 0},
        {"setup.eXE", 0},  {"pak4.pak", 0},      {"exe", 0},           {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(UPD_NamesExecutable(c.text), c.expected) << c.text;
}

TEST(Catalogue, IsBareFileName)
{
    // Only the exact names "." and ".." are refused for their dots, so "..setup.exe" passes.
    // Literals such as "\x9b" "2J" are split because a hex escape takes every hex digit that
    // follows and would swallow the 2.
    const struct {
        const char *name;
        int expected;
    } cases[] = {
        {"qv_setup_14.exe", 1},
        {"..setup.exe", 1},
        {"", 0},
        {".", 0},
        {"..", 0},
        {"../qv_upd.exe", 0},
        {"data/pak4.pak", 0},
        {"/etc/passwd", 0},
        {"..\\quorvalin.exe", 0},
        {"C:setup.exe", 0},
        {"setup.exe\r", 0},
        {"setup\n.exe", 0},
        {"set\tup.exe", 0},
        {"\x1b[2Jsetup.exe", 0},
        {"setup\x7f.exe", 0},
        {"Setup-1.2+fix_A.EXE", 1},
        {"setup.exe ", 0},
        {"setup\xc3\xa9.exe", 0},       // UTF-8: bytes above 0x7F
        {"\xc2\x9b" "2Jsetup.exe", 0}, // an 8-bit control sequence introducer
        {"set=up.exe", 0},
        {"set%up.exe", 0},
        {"set$(id).exe", 0},
        {"\x9b" "2Jsetup.exe", 0},
        {"set;up.exe", 0},
        {"setup.exe*", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UPD_IsBareFileName(c.name), c.expected) << '"' << c.name << '"';
}

// Unlike UPD_NamesExecutable, the installer check accepts mixed case such as "setup.Exe". The
// catalogue check ignores case and trailing dots and spaces, so "quorvalin.exe. ." still names the
// game's file and is no installer. It compares whole names: "xquorvalin.exe" and
// "quorvalin.exe.exe" are free to use.
TEST(Catalogue, InstallerNamesAreBareExecutablesThatNameNoCatalogueFile)
{
    // 59 letters and the 4 of ".exe" make 63, the longest name accepted. The row with "x" added
    // still contains ".exe" but has 64 bytes, so its length alone refuses it.
    const std::string longest = std::string(59, 'a') + ".exe"; // 63 bytes
    const struct {
        std::string name;
        int installer;
        int catalogue;
    } cases[] = {
        {"quorvalin_setup.exe", 1, 0},
        {"SETUP.EXE", 1, 0},
        {"setup.Exe", 1, 0},
        {"setup.exe.zip", 1, 0}, // an installer is never unpacked, whatever its name
        {"setup.zip.exe", 1, 0},
        {"setup.msi", 0, 0},
        {"", 0, 0},
        {longest, 1, 0},
        {longest + "x", 0, 0},
        {"setup.ex", 0, 0},
        {"setup", 0, 0},
        {"../setup.exe", 0, 0},
        {"quorvalin.exe", 0, 1},
        {"QUORVALIN.EXE", 0, 1},
        {"Quorvalin.exe...", 0, 1},
        {"quorvalin.exe. .", 0, 1},
        {"qv_upd.exe", 0, 1},
        {"QV_UPD.exe.", 0, 1},
        {"quorvalin.exe.exe", 1, 0},
        {"xquorvalin.exe", 1, 0},
        {"PAK4.PAK", 0, 1},
        {"pak5.pak.", 0, 1},
        {"pak6.zip", 0, 0},
    };
    // Both checks run on each name, as a 0 from the installer check does not tell why: "pak6.zip"
    // is refused by it and yet names no catalogue file.
    for (const auto &c : cases) {
        EXPECT_EQ(UPD_IsInstallerName(c.name.c_str()), c.installer) << '"' << c.name << '"';
        EXPECT_EQ(UPD_NamesCatalogueFile(c.name.c_str()), c.catalogue) << '"' << c.name << '"';
    }
}

// The cut is at the first dot, not the last: "pak6.pak.zip" becomes "pak6", and ".hidden" becomes
// empty. A folder in front is kept, as in "data/pak6".
TEST(Catalogue, StripExtension)
{
    const struct {
        const char *source, *expected;
    } cases[] = {
        {"qv_upd.md5", "qv_upd"}, {"pak6.pak.zip", "pak6"}, {"noext", "noext"},
        {".hidden", ""},          {"", ""},                 {"data/pak6.pak", "data/pak6"},
    };
    for (const auto &c : cases) {
        char target[64];
        // The filler leaves no zero byte in the target, so a result that lacks its own terminator
        // cannot compare equal by luck.
        memset(target, 'X', sizeof target);
        UPD_StripExtension(c.source, target);
        EXPECT_STREQ(target, c.expected) << c.source;

        // Source and target may be the same buffer, so the function must not change the target
        // before it has read what it needs from the source.
        char inPlace[64];
        strcpy(inPlace, c.source);
        UPD_StripExtension(inPlace, inPlace);
        EXPECT_STREQ(inPlace, c.expected) << c.source << " in place";
    }
}

} // namespace
