/* options.cpp: qv_publish's command line, its help text, and the publisher key the
 * installers' signatures must verify against. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/console.h"
#include "base/settings.h"
#include "tools/publish/publish.h"
#include "transfer/verify.h"

// Turns qv_publish's command line into a PublishRequest and settles which minisign public key
// signatures are checked against. PUB_ParseArguments walks argv once, storing values through the
// Take helpers, then checks the combination of options for the mode asked for: renewing, checking
// a server or publishing. PUB_ResolveKey works apart from the request, on a key file path or NULL
// and the keys built in as UPD_PUBLISHER_KEY. Functions here return 1 on success; a refusal prints
// its reason through PUB_Refuse and comes back as 0, so callers pass it on without a message of
// their own.
enum {
    KEY_FILE_CAPACITY = 4096,
    /* Key ids of the keys this build trusts, as "A and B". */
    KEY_IDS_CAPACITY = 2 * UPD_KEY_ID_CAPACITY + 8,
    /* A secret key's base64 line is 212 characters, a public key's 56. */
    SECRET_KEY_LINE_MIN = 100
};

// The limits and option names below are plain text, not derived from the code: "1 to 3650" stands
// beside EXPIRES_DAYS_MAX and "at most 8" beside UPD_MIRROR_CAPACITY in the parser. A change to a
// limit, default or option has to be made in both places.
const char PUB_HELP_TEXT[] =
    "qv_publish: lays out the update server's folder for Quorvalin v1.3 from a release.\n"
    "\n"
    "Usage:\n"
    "  qv_publish -release DIR -out DIR [-key FILE] -installer qv_upd.exe=NAME\n"
    "             -installer quorvalin.exe=NAME [-browser] [-previous DIR]...\n"
    "             [-secret FILE [-password-fd N] [-number N] [-expires DAYS] [-mirror URL]...]\n"
    "             [-dry-run]\n"
    "  qv_publish -renew -out DIR -secret FILE [-password-fd N] [-expires DAYS] [-number N]\n"
    "             [-key FILE]\n"
    "  qv_publish -release DIR [-key FILE] -installer ... [-browser] [-previous DIR]...\n"
    "             -check URL [-check-full]\n"
    "\n"
    "  -release DIR  the release, laid out like the game's root folder: qv_upd.exe,\n"
    "                quorvalin.exe, data/pak4.pak, data/pak6.pak, data/pak5.pak, and at its\n"
    "                root each installer NAME with its minisign signature NAME.minisig\n"
    "  -out DIR      the folder to serve as \"/QV13/\". It must not exist yet, or be a folder\n"
    "                qv_publish wrote before, which is then replaced as a whole\n"
    "  -key FILE     the publisher's minisign.pub; it must be a key this build trusts. By\n"
    "                default the keys this build trusts (QV_PUBLISHER_KEY, the updater's\n"
    "                setting). Every installer's .minisig must verify against it, and so\n"
    "                must the release manifest's signature\n"
    "  -installer EXE=NAME\n"
    "                the installer the updater downloads, verifies and runs (\"/S\" under\n"
    "                -auto) when EXE, qv_upd.exe or quorvalin.exe, is outdated. NAME is a\n"
    "                bare file name of at most 63 bytes of letters, digits and ._+-, that\n"
    "                contains \".exe\" (any case), and is not a catalogue\n"
    "                file's name; NAME.minisig must name it (file:NAME in its trusted\n"
    "                comment, as minisign writes by default)\n"
    "  -browser      hand a new updater to the player's web browser instead of running an\n"
    "                installer: qv_upd.txt names \"qv_upd.exe\", the release's qv_upd.exe is\n"
    "                published for the browser to fetch, and no installer is given for it\n"
    "  -previous DIR a previous release, laid out like -release; may repeat, the newest\n"
    "                release first. For each package (data/pak4.pak, pak6.pak, pak5.pak)\n"
    "                that differs from its version there, a patch of the package (never of\n"
    "                its zip) is made, verified by applying it, published as\n"
    "                STEM.OLDMD5.qvdelta and advertised in the package's signature text,\n"
    "                after its first line, as \"delta OLDMD5 SIZE\". The text stays within\n"
    "                1023 bytes: the patches from the newest releases are kept, and those\n"
    "                that do not fit, or are no smaller than the payload, are left out\n"
    "  -secret FILE  the publisher's minisign secret key (minisign.key, as minisign -G\n"
    "                writes it), which must be the secret half of a key this build trusts:\n"
    "                writes the signed release manifest. An encrypted key asks for its\n"
    "                password on the terminal. Without -secret no manifest is written, and\n"
    "                players' updaters take the unsigned road (the .md5 and .txt texts)\n"
    "  -password-fd N\n"
    "                read the secret key's password from descriptor N instead: one line,\n"
    "                its line feed not part of it (e.g. -password-fd 3 3<password-file)\n"
    "  -number N     the manifest's release number, above the one of the manifest already\n"
    "                in -out (players' updaters refuse a lower one). Default: one above it,\n"
    "                or 1\n"
    "  -expires DAYS the manifest is valid for DAYS days from now (1 to 3650, default 90);\n"
    "                players' updaters refuse it afterwards: renew it before (-renew)\n"
    "  -mirror URL   another host serving this same folder (http://HOST/PATH/QV13/ or\n"
    "                https://...), written into the manifest as \"mirror URL\"; may repeat (at\n"
    "                most 8), in the order players' updaters try them, after the hosts they\n"
    "                were built with. A \"/\" is added to a URL that does not end in one\n"
    "  -renew        sign the manifest in -out again as the next release with a new expiry;\n"
    "                its signature must verify first. No other file changes; the manifest\n"
    "                is replaced first, then its signature, each by renaming a complete file.\n"
    "                Meant for a scheduled job, with the upload of the two files after it\n"
    "  -dry-run      check everything and list what would be written; write nothing. With\n"
    "                -secret it shows the manifest's text (archives and patches are made in\n"
    "                a scratch folder to measure them)\n"
    "  -check URL    compare the server folder at URL (http://HOST/QV13/) with the release:\n"
    "                each text is fetched and compared, each payload's size is compared;\n"
    "                the release manifest, when served, is verified (signature, file name,\n"
    "                expiry) and compared with the release's files; one line per file: same,\n"
    "                differs or missing (the manifest: not served, when there is none).\n"
    "                Exit 0 only when all is the same\n"
    "  -check-full   with -check: compare each payload's SHA-256 as well (downloads them all)\n"
    "  -help         this text\n"
    "\n"
    "Written into -out:\n"
    "  qv_upd.md5 qv_win32.md5 pak4.md5 pak6.md5 pak5.md5\n"
    "                MD5 of the released file in lowercase, two spaces, its name, a line feed\n"
    "  qv_upd.txt qv_win32.txt\n"
    "                the installer's name (or \"qv_upd.exe\" with -browser), a line feed\n"
    "  pak4.pak      the released data/pak4.pak as it is\n"
    "  pak6.zip pak5.zip\n"
    "                one deflated entry each, pak6.pak / pak5.pak, at the archive's root\n"
    "  NAME, NAME.minisig\n"
    "                each installer and its signature\n"
    "  pak4.OLDMD5.qvdelta pak6.OLDMD5.qvdelta pak5.OLDMD5.qvdelta\n"
    "                with -previous: the patches, zstd frames made with the old package as\n"
    "                their prefix\n"
    "  qv_upd.exe    with -browser: the release's qv_upd.exe\n"
    "  release.manifest, release.manifest.minisig\n"
    "                with -secret: the release number, the expiry, the size and SHA-256 of\n"
    "                each released file and of each file served, and its minisign signature\n"
    "                (trusted comment \"timestamp:T<tab>file:release.manifest\")\n"
    "  by-hash/SHA256, by-hash/SHA256.minisig\n"
    "                with -secret: each payload, archive, patch and installer (and its\n"
    "                signature) again, named by its SHA-256, which the updaters that read\n"
    "                the manifest fetch: a cache may keep them for good. Those of the\n"
    "                release replaced in -out are kept. The manifest is written last\n"
    "\n"
    "Every check that needs no heavy work (keys, names, signatures, required files) runs\n"
    "before anything is written. The folder is written beside -out and moved into place only\n"
    "when complete. On any error nothing is written, an \"Error: \" line says why, and the\n"
    "exit status is 1.\n";

/* Reads the decimal value of option into *result. 1 when it lies in low..high. */
static int TakeNumber(const char *option, const char *value, long long low, long long high,
                      long long *result)
{
    // A bad character turns the number into -1, which fails the range test below because the
    // callers here pass a low of 0 or 1. So "12x" reads 12, meets the x and is refused, and a sign
    // is refused as a non-digit. On refusal *result keeps its old value.
    long long number = 0;
    int digits = 0;
    for (const char *c = value; *c != '\0'; c++, digits++) {
        // Sixteen digits are accepted and a seventeenth is refused, leading zeros included. The
        // largest value reached is 9999999999999999, far below the limit of long long, so the
        // multiplication cannot overflow. The highest bound used here, 1LL << 53 =
        // 9007199254740992, itself has 16 digits.
        if (*c < '0' || *c > '9' || digits == 16) {
            number = -1;
            break;
        }
        number = number * 10 + (*c - '0');
    }
    // digits is 0 for an empty value and for one whose first character is no digit. The empty
    // value needs this test, since its number is still 0 and would pass where low is 0.
    if (digits == 0 || number < low || number > high)
        return PUB_Refuse("%s wants a number from %lld to %lld, not \"%s\"\n", option, low, high,
                          value);
    *result = number;
    return 1;
}

// Gives the index of the named executable in UpdateCatalogue, or -1. The same index selects the
// slot in request->installers, so the two arrays must stay parallel. The match is exact and
// case-sensitive, and records that are not executables are passed over even when their name
// matches.
static int FindExecutableRecord(const char *name)
{
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const UpdateItem *item = &UpdateCatalogue[i];
        if (PUB_RecordIsExecutable(item) && strcmp(item->name, name) == 0) return i;
    }
    return -1;
}

/* Reads "-mirror URL" into the request, ending it in "/". 1 when it is a base URL over http
 * or https, with a host, of no space or control byte, that fits the manifest's line. */
static int TakeMirror(const char *value, PublishRequest *request)
{
    // Tested before anything is stored, since the write below goes to mirrors[mirrorCount].
    if (request->mirrorCount == UPD_MIRROR_CAPACITY)
        return PUB_Refuse("-mirror: at most %d mirrors\n", (int)UPD_MIRROR_CAPACITY);
    size_t length = strlen(value);
    size_t scheme = strncmp(value, "http://", 7) == 0    ? 7
                    : strncmp(value, "https://", 8) == 0 ? 8
                                                         : 0;
    int clean = scheme > 0 && length > scheme && value[scheme] != '/';
    // The cast keeps bytes from 0x80 up from counting as negative where char is signed; without it
    // they would be refused as if they were control bytes. The loop ends at the first byte that
    // fails.
    for (size_t i = 0; clean && i < length; i++)
        clean = (unsigned char)value[i] > ' ' && value[i] != 0x7f;
    int slash = length > 0 && value[length - 1] == '/';
    // !slash counts the "/" still to be added, and >= leaves a byte for the terminator. With a
    // capacity of 100, a URL of 98 characters without a final "/" becomes 99 and fits, while one
    // of 99 is refused instead of being cut short.
    if (!clean || length + !slash >= UPD_MIRROR_URL_CAPACITY)
        return PUB_Refuse("-mirror wants the base URL of a published folder "
                          "(http://HOST/QV13/ or https://...), not \"%s\"\n", value);
    UPD_FormatString(request->mirrors[request->mirrorCount++], UPD_MIRROR_URL_CAPACITY, "%s%s",
                     value, slash ? "" : "/");
    return 1;
}

/* Reads "-installer EXE=NAME" into the request. 1 when it names a catalogue executable. */
static int TakeInstaller(const char *value, PublishRequest *request)
{
    // Splits at the first "=", so NAME may itself contain one as far as this function is
    // concerned; NAME is not examined here.
    const char *equals = strchr(value, '=');
    char executable[UPD_DOWNLOAD_NAME_CAPACITY];
    // A length equal to the buffer's size is refused too, because the terminator written after the
    // memcpy needs the last byte.
    if (equals == NULL || (size_t)(equals - value) >= sizeof executable)
        return PUB_Refuse("-installer wants EXE=NAME, not \"%s\"\n", value);
    memcpy(executable, value, (size_t)(equals - value));
    executable[equals - value] = '\0';
    int record = FindExecutableRecord(executable);
    if (record < 0)
        return PUB_Refuse("-installer %s: %s is none of the updater's executables (%s)\n", value,
                          executable, "qv_upd.exe, quorvalin.exe");
    // A non-NULL slot means the option was already given for this executable. This relies on the
    // slots being NULL before parsing starts.
    if (request->installers[record] != NULL)
        return PUB_Refuse("-installer %s=...: given twice\n", executable);
    // Points into the argument string itself, with no copy made, so argv must outlive the request.
    // The other string options, apart from -mirror, are kept the same way.
    request->installers[record] = equals + 1;
    return 1;
}

// Expects a zeroed request: counts, flags and pointers are read as "not given" when 0 or NULL, and
// only passwordFd is initialised here. After a refusal the request may be partly filled and is not
// to be used. The loop checks each option alone; rules between options wait until all are read, so
// their order on the command line does not matter to those rules.
int PUB_ParseArguments(int argc, char **argv, PublishRequest *request)
{
    // Descriptor 0 is a valid choice, so "not given" has to be -1 rather than 0.
    request->passwordFd = -1;
    for (int i = 1; i < argc; i++) {
        const char *option = argv[i];
        // Help ends parsing at once and skips the checks between options, so it works without
        // -release or -out. Arguments before it have already been judged: "-bogus -help" is
        // refused, while "-help -bogus" succeeds.
        if (strcmp(option, "-help") == 0 || strcmp(option, "--help") == 0 ||
            strcmp(option, "-?") == 0) {
            request->help = 1;
            return 1;
        }
        if (strcmp(option, "-browser") == 0 || strcmp(option, "-dry-run") == 0 ||
            strcmp(option, "-check-full") == 0 || strcmp(option, "-renew") == 0) {
            // The first letter after the dash is enough because the test above admits just four
            // options, with the letters b, d, c and r. A new flag starting with one of these
            // letters would need a full comparison here.
            if (option[1] == 'b') request->browser = 1;
            if (option[1] == 'd') request->dryRun = 1;
            if (option[1] == 'c') request->checkFull = 1;
            if (option[1] == 'r') request->renew = 1;
            continue;
        }
        int takesValue = strcmp(option, "-release") == 0 || strcmp(option, "-out") == 0 ||
                         strcmp(option, "-key") == 0 || strcmp(option, "-installer") == 0 ||
                         strcmp(option, "-check") == 0 || strcmp(option, "-previous") == 0 ||
                         strcmp(option, "-secret") == 0 || strcmp(option, "-password-fd") == 0 ||
                         strcmp(option, "-number") == 0 || strcmp(option, "-expires") == 0 ||
                         strcmp(option, "-mirror") == 0;
        // An option added to the assignments below must be added to the takesValue list as well,
        // or it ends here as unknown.
        if (!takesValue)
            return PUB_Refuse("unknown option \"%s\" (see qv_publish -help)\n", option);
        if (i + 1 >= argc) return PUB_Refuse("%s needs a value (see qv_publish -help)\n", option);
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash, and the increment keeps the loop from reading it as an option.
        const char *value = argv[++i];
        // For options that hold a single value, a repeat replaces the earlier one: the last
        // -release or -out wins. -installer refuses a repeat for the same executable, while
        // -previous and -mirror collect theirs in order.
        if (strcmp(option, "-release") == 0) request->releaseDir = value;
        if (strcmp(option, "-out") == 0) request->outDir = value;
        if (strcmp(option, "-key") == 0) request->keyFile = value;
        if (strcmp(option, "-check") == 0) request->checkUrl = value;
        if (strcmp(option, "-installer") == 0 && !TakeInstaller(value, request)) return 0;
        if (strcmp(option, "-secret") == 0) request->secretFile = value;
        if (strcmp(option, "-mirror") == 0 && !TakeMirror(value, request)) return 0;
        long long number = 0;
        if (strcmp(option, "-password-fd") == 0) {
            // The upper bound keeps the cast to int below from losing anything.
            if (!TakeNumber(option, value, 0, 65535, &number)) return 0;
            request->passwordFd = (int)number;
        }
        // The lower bound of 1 leaves 0 free to mean that no number was given, which the signing
        // test after the loop depends on. The same holds for -expires.
        if (strcmp(option, "-number") == 0 &&
            !TakeNumber(option, value, 1, 1LL << 53, &request->number))
            return 0;
        if (strcmp(option, "-expires") == 0) {
            if (!TakeNumber(option, value, 1, EXPIRES_DAYS_MAX, &number)) return 0;
            request->expiresDays = (int)number;
        }
        if (strcmp(option, "-previous") == 0) {
            // The order given is kept and matters: PUB_PlanPatches starts at previous[0] and stops
            // once the signature text is full, so the releases named first get the room.
            if (request->previousCount == PREVIOUS_CAPACITY)
                return PUB_Refuse("-previous: at most %d previous releases\n", PREVIOUS_CAPACITY);
            request->previous[request->previousCount++] = value;
        }
    }
    // Read from the "not given" values -1, 0 and 0, so an explicit "-password-fd 0" still counts
    // as a signing option.
    int signing = request->passwordFd >= 0 || request->number != 0 || request->expiresDays != 0;
    if (request->renew) {
        // -key is left out of this list because renewing accepts it. A new option that has no
        // meaning for -renew belongs here, or it would be ignored without a word.
        int releaseOptions = request->releaseDir != NULL || request->checkUrl != NULL ||
                             request->browser || request->dryRun || request->checkFull ||
                             request->previousCount > 0 || request->mirrorCount > 0;
        // Scans the whole catalogue, since an installer may sit in the slot of any executable
        // record.
        for (int i = 0; UpdateCatalogue[i].name != NULL; i++)
            releaseOptions |= request->installers[i] != NULL;
        if (releaseOptions)
            return PUB_Refuse("-renew signs the manifest in -out again and takes only -out, "
                              "-secret, -password-fd, -expires, -number and -key\n");
        if (request->outDir == NULL || request->secretFile == NULL)
            return PUB_Refuse("-renew needs -out DIR and -secret FILE\n");
        // Returns before the checks below, which would otherwise demand -release and the
        // installers that -renew has just refused.
        return 1;
    }
    if (signing && request->secretFile == NULL)
        return PUB_Refuse("-password-fd, -number and -expires go with -secret FILE\n");
    // Together with the -secret test under -check below, this keeps mirrors out of a check:
    // without -secret they are refused here, and with it they are refused there. The signing
    // options are kept out in the same way.
    if (request->mirrorCount > 0 && request->secretFile == NULL)
        return PUB_Refuse("-mirror goes with -secret FILE: mirrors are named in the signed "
                          "manifest\n");
    if (request->releaseDir == NULL) return PUB_Refuse("-release DIR is missing\n");
    if (request->checkUrl != NULL) {
        // -key, -browser, -previous and -installer stay allowed, as they describe what the server
        // is expected to hold.
        if (request->outDir != NULL || request->dryRun || request->secretFile != NULL)
            return PUB_Refuse("-check compares a server with the release and writes nothing: give "
                              "no -out, -dry-run or -secret with it\n");
    } else {
        if (request->checkFull) return PUB_Refuse("-check-full goes with -check URL\n");
        if (request->outDir == NULL) return PUB_Refuse("-out DIR is missing\n");
    }
    // Runs for publishing and checking alike and leaves each executable record with exactly one
    // route: the browser or an installer. -browser affects only the record named UPD_SELF_NAME;
    // any other executable still needs its -installer.
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const UpdateItem *item = &UpdateCatalogue[i];
        if (!PUB_RecordIsExecutable(item)) continue;
        int toBrowser = request->browser && strcmp(item->name, UPD_SELF_NAME) == 0;
        if (toBrowser && request->installers[i] != NULL)
            return PUB_Refuse("-browser hands %s to the browser: give no -installer %s=...\n",
                              item->name, item->name);
        if (!toBrowser && request->installers[i] == NULL)
            return PUB_Refuse("-installer %s=NAME is missing%s\n", item->name,
                              strcmp(item->name, UPD_SELF_NAME) == 0 ? " (or give -browser)" : "");
    }
    return 1;
}

/* The ids of the keys this build trusts, as "A" or "A and B". 0 when it trusts none. */
static int TrustedKeyIds(char *ids, int capacity)
{
    // Starts with an empty string so that strlen below has a terminator to find, and so that a
    // build without keys returns 0.
    ids[0] = '\0';
    char key[KEY_LINE_CAPACITY], id[UPD_KEY_ID_CAPACITY];
    for (int i = 0; UPD_PublicKeyAt(UPD_PUBLISHER_KEY, i, key, sizeof key); i++) {
        // One unreadable key makes the whole result 0, even after readable ones. ids may then hold
        // the earlier ids, so it is meaningful only when 1 is returned.
        if (!UPD_PublicKeyId(key, id, sizeof id)) return 0;
        size_t used = strlen(ids);
        // Appends at the current end with just the room that is left. The separator comes before
        // each id but the first, so no trailing " and " has to be removed.
        UPD_FormatString(ids + used, capacity - (int)used, "%s%s", i > 0 ? " and " : "", id);
    }
    return ids[0] != '\0';
}

// Writes the key to verify against into keyLine: the built-in setting when keyFile is NULL,
// otherwise the key line of that file. keyLine may already be written when a later check refuses,
// so it counts only when 1 is returned.
int PUB_ResolveKey(const char *keyFile, char *keyLine, int capacity)
{
    // Two ids, " and " and the terminator take at most 2 * (UPD_KEY_ID_CAPACITY - 1) + 5 + 1
    // bytes, which is 4 fewer than KEY_IDS_CAPACITY.
    char trustedIds[KEY_IDS_CAPACITY];
    int trusts = TrustedKeyIds(trustedIds, sizeof trustedIds);
    // TrustedKeyIds returns 0 both for no key and for an unreadable one; a setting that is not
    // empty tells them apart. This comes before keyFile is looked at, so -key cannot stand in for
    // an unreadable built-in key. Past this point, !trusts means that the build has no key.
    if (UPD_PUBLISHER_KEY[0] != '\0' && !trusts)
        return PUB_Refuse("this build's publisher key (QV_PUBLISHER_KEY) is unreadable; rebuild "
                          "with the base64 line of minisign.pub\n");
    if (keyFile == NULL) {
        if (!trusts)
            return PUB_Refuse("-key FILE is missing, and this build trusts no publisher key (build "
                              "with QV_PUBLISHER_KEY, as the updater)\n");
        // Copies the setting whole. It can hold more than one key, which UPD_PublicKeyAt picks out
        // by index, so capacity must suit the full setting and not one key line.
        UPD_FormatString(keyLine, capacity, "%s", UPD_PUBLISHER_KEY);
        return 1;
    }

    char text[KEY_FILE_CAPACITY];
    if (!PUB_ReadSmallFile(keyFile, text, sizeof text))
        return PUB_Refuse("cannot read the public key %s\n", keyFile);
    const char *line = text;
    size_t commentLength = 0;
    // The comment line is optional: a file that starts directly with the base64 line is read from
    // its first byte. The 18 is the length of the prefix compared.
    if (strncmp(line, "untrusted comment:", 18) == 0) {
        commentLength = strcspn(line, "\n");
        // A comment with no line feed after it leaves an empty key line, which is refused below as
        // holding no key.
        line = line[commentLength] == '\n' ? line + commentLength + 1 : "";
    }
    // Stops at a carriage return too, so a file with CRLF line ends gives the same key line.
    // Anything after this line is ignored.
    size_t lineLength = strcspn(line, "\r\n");
    char comment[KEY_FILE_CAPACITY];
    // The comment gets a copy of its own so that strstr searches only that line and not the key
    // after it. With no comment line commentLength is 0 and the copy is empty.
    UPD_FormatString(comment, sizeof comment, "%.*s", (int)commentLength, text);
    // Either sign is enough, so a secret key whose comment was edited or removed is still
    // recognised by its length: 212 characters is past the limit of 100, while a public key's 56
    // is well under it. The test comes before the line is copied to keyLine, so secret material
    // never reaches the caller's buffer.
    if (strstr(comment, "secret key") != NULL || lineLength >= SECRET_KEY_LINE_MIN)
        return PUB_Refuse("-key %s is a minisign secret key: give the public key (minisign.pub), "
                          "and keep the secret one to yourself\n",
                          keyFile);
    char id[UPD_KEY_ID_CAPACITY];
    UPD_FormatString(keyLine, capacity, "%.*s", (int)lineLength, line);
    // The id read here serves twice: reading it shows that the line parses as a public key, and
    // the text is what the search of the trusted keys below compares.
    if (lineLength == 0 || !UPD_PublicKeyId(keyLine, id, sizeof id))
        return PUB_Refuse("%s holds no minisign public key\n", keyFile);
    // With no built-in key there is nothing to compare the file with, so it is accepted, and the
    // note tells the user that it is the sole basis of the checks.
    if (!trusts) {
        UPD_Print("Note: this build trusts no publisher key; the installers are checked "
                  "against %s alone.\n",
                  keyFile);
        return 1;
    }
    char key[KEY_LINE_CAPACITY], trustedId[UPD_KEY_ID_CAPACITY];
    for (int i = 0; UPD_PublicKeyAt(UPD_PUBLISHER_KEY, i, key, sizeof key); i++) {
        if (UPD_PublicKeyId(key, trustedId, sizeof trustedId) && strcmp(id, trustedId) == 0)
            return 1;
    }
    return PUB_Refuse("-key %s has key id %s, but this build trusts %s\n", keyFile, id,
                      trustedIds);
}

