/* qv_publish.cpp: the maintainer's publishing tool: lays out the folder the updater reads
 * under "/QV13/" from a release (or compares a live server with it), and refuses anything
 * every updater would then reject. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <curl/curl.h>
#include <zip.h>
#include <zstd.h>

#include "archive/delta.h"
#include "base/console.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "catalogue/digest.h"
#include "catalogue/md5.h"
#include "platform/platform.h"
#include "transfer/verify.h"

namespace fs = std::filesystem;

enum {
    PUBLISH_PATH_CAPACITY = 4096,
    /* The updater takes a fetched text only when it arrives in a piece below 1024 bytes;
     * a longer ".minisig" stops every player's run. */
    SIGNATURE_TEXT_LIMIT = 1023,
    KEY_FILE_CAPACITY = 4096,
    KEY_LINE_CAPACITY = 512,
    /* Key ids of the keys this build trusts, as "A and B". */
    KEY_IDS_CAPACITY = 2 * UPD_KEY_ID_CAPACITY + 8,
    /* A secret key's base64 line is 212 characters, a public key's 56. */
    SECRET_KEY_LINE_MIN = 100,
    /* Texts fetched by -check: ours are far smaller; a larger answer differs anyway. */
    FETCHED_TEXT_CAPACITY = 65536,
    CHECK_CONNECT_SECONDS = 30,
    CHECK_STALL_SECONDS = 60,
    COPY_BUFFER_SIZE = 65536,
    /* Free names tried for the temporary and the retired folder beside -out. */
    SIBLING_ATTEMPTS = 1000,
    /* Width of the first column of the listing printed while publishing. */
    LISTING_WIDTH = 20,
    /* -previous folders one run takes; far more than the patch lines a text has room for. */
    PREVIOUS_CAPACITY = 64,
    /* Patches are made at this zstd level. Level 3 patches a 512 MiB package with ten
     * changed regions in under 2 s (5 s when all of it changed); level 9 takes 2.5 to 4
     * times as long for patches 10 % smaller, level 15 minutes. */
    PATCH_LEVEL = 3,
    PATCH_WINDOW_LOG_MIN = 10
};

/* Entries of this size or more need the zip64 extension. */
static const uintmax_t kZip64Size = 0xffffffffu;

/* Left in every folder this tool writes: a later run may replace such a folder, no other. */
static const char kMarkerName[] = ".qv_publish";
static const char kMarkerText[] =
    "Written by qv_publish. The next qv_publish into this folder replaces it as a whole.\n";

static const char kHelpText[] =
    "qv_publish: lays out the update server's folder for Quorvalin v1.3 from a release.\n"
    "\n"
    "Usage:\n"
    "  qv_publish -release DIR -out DIR [-key FILE] -installer qv_upd.exe=NAME\n"
    "             -installer quorvalin.exe=NAME [-browser] [-previous DIR]... [-dry-run]\n"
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
    "                setting). Every installer's .minisig must verify against it\n"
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
    "  -dry-run      check everything and list what would be written; write nothing\n"
    "  -check URL    compare the server folder at URL (http://HOST/QV13/) with the release:\n"
    "                each text is fetched and compared, each payload's size is compared;\n"
    "                one line per file: same, differs or missing. Exit 0 only when all same\n"
    "  -check-full   with -check: compare each payload's MD5 as well (downloads them all)\n"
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
    "\n"
    "Every check that needs no heavy work (keys, names, signatures, required files) runs\n"
    "before anything is written. The folder is written beside -out and moved into place only\n"
    "when complete. On any error nothing is written, an \"Error: \" line says why, and the\n"
    "exit status is 1.\n";

/* What the command line asked for. Paths point into argv. */
struct PublishRequest {
    const char *releaseDir; /* -release; NULL = not given */
    const char *outDir;     /* -out; NULL = not given */
    const char *keyFile;    /* -key; NULL = the keys this build trusts */
    const char *checkUrl;   /* -check; NULL = publish (or dry-run) */
    /* -installer NAME per catalogue record (executables only); NULL = none given */
    const char *installers[UPD_CATALOGUE_RECORDS];
    const char *previous[PREVIOUS_CAPACITY]; /* -previous folders, newest first */
    int previousCount;      /* -previous folders given */
    int browser;            /* -browser: 1 = the updater's new version goes to the browser */
    int dryRun;             /* -dry-run: 1 = check and list, write nothing */
    int checkFull;          /* -check-full: 1 = -check compares payload digests too */
    int help;               /* -help: 1 = print the help text and stop */
};

/* What a run does with each file of the served folder. */
enum PublishMode {
    MODE_PUBLISH = 0, /* write it into the new folder and list it */
    MODE_DRY_RUN = 1, /* list it only */
    MODE_CHECK = 2    /* compare the live server's copy with it */
};

/* The out folder without trailing separators, and the paths derived from it. */
struct OutputPlan {
    char outDir[PUBLISH_PATH_CAPACITY];  /* where the served folder ends up */
    char tempDir[PUBLISH_PATH_CAPACITY]; /* beside outDir while it is written; "" = none */
    int replacing;                       /* 1 when outDir is an earlier qv_publish folder */
};

/* Where a run's files go and how it went: shared by every file of the folder. */
struct FolderRun {
    PublishMode mode;
    const char *folder;  /* MODE_PUBLISH: the new folder; MODE_CHECK: scratch for archives */
    const char *baseUrl; /* MODE_CHECK: the server folder's address, ending in "/" */
    int checkFull;       /* MODE_CHECK: 1 = payload digests too */
    int differing;       /* MODE_CHECK: files that differ from the release */
    int missing;         /* MODE_CHECK: files the server does not serve */
};

/* Prints an "Error: " line made from format and its arguments. Returns 0, the result of
 * every failed check. */
static int Refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
static int Refuse(const char *format, ...)
{
    char text[PUBLISH_PATH_CAPACITY * 3];
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(text, sizeof text, format, args);
    va_end(args);
    UPD_Print("Error: %s", text);
    return 0;
}

static const char *FileNamePart(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

static int RecordIsExecutable(const UpdateItem *item) { return UPD_NamesExecutable(item->name); }

static int FindExecutableRecord(const char *name)
{
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        if (RecordIsExecutable(&UpdateCatalogue[i]) && strcmp(UpdateCatalogue[i].name, name) == 0)
            return i;
    }
    return -1;
}

/* Reads "-installer EXE=NAME" into the request. 1 when it names a catalogue executable. */
static int TakeInstaller(const char *value, PublishRequest *request)
{
    const char *equals = strchr(value, '=');
    char executable[UPD_DOWNLOAD_NAME_CAPACITY];
    if (equals == NULL || (size_t)(equals - value) >= sizeof executable)
        return Refuse("-installer wants EXE=NAME, not \"%s\"\n", value);
    memcpy(executable, value, (size_t)(equals - value));
    executable[equals - value] = '\0';
    int record = FindExecutableRecord(executable);
    if (record < 0)
        return Refuse("-installer %s: %s is none of the updater's executables (%s)\n", value,
                      executable, "qv_upd.exe, quorvalin.exe");
    if (request->installers[record] != NULL)
        return Refuse("-installer %s=...: given twice\n", executable);
    request->installers[record] = equals + 1;
    return 1;
}

/* Fills request from the command line. 1 when it is complete and consistent. */
static int ParseArguments(int argc, char **argv, PublishRequest *request)
{
    for (int i = 1; i < argc; i++) {
        const char *option = argv[i];
        if (strcmp(option, "-help") == 0 || strcmp(option, "--help") == 0 ||
            strcmp(option, "-?") == 0) {
            request->help = 1;
            return 1;
        }
        if (strcmp(option, "-browser") == 0 || strcmp(option, "-dry-run") == 0 ||
            strcmp(option, "-check-full") == 0) {
            if (option[1] == 'b') request->browser = 1;
            if (option[1] == 'd') request->dryRun = 1;
            if (option[1] == 'c') request->checkFull = 1;
            continue;
        }
        int takesValue = strcmp(option, "-release") == 0 || strcmp(option, "-out") == 0 ||
                         strcmp(option, "-key") == 0 || strcmp(option, "-installer") == 0 ||
                         strcmp(option, "-check") == 0 || strcmp(option, "-previous") == 0;
        if (!takesValue) return Refuse("unknown option \"%s\" (see qv_publish -help)\n", option);
        if (i + 1 >= argc) return Refuse("%s needs a value (see qv_publish -help)\n", option);
        const char *value = argv[++i];
        if (strcmp(option, "-release") == 0) request->releaseDir = value;
        if (strcmp(option, "-out") == 0) request->outDir = value;
        if (strcmp(option, "-key") == 0) request->keyFile = value;
        if (strcmp(option, "-check") == 0) request->checkUrl = value;
        if (strcmp(option, "-installer") == 0 && !TakeInstaller(value, request)) return 0;
        if (strcmp(option, "-previous") == 0) {
            if (request->previousCount == PREVIOUS_CAPACITY)
                return Refuse("-previous: at most %d previous releases\n", PREVIOUS_CAPACITY);
            request->previous[request->previousCount++] = value;
        }
    }
    if (request->releaseDir == NULL) return Refuse("-release DIR is missing\n");
    if (request->checkUrl != NULL) {
        if (request->outDir != NULL || request->dryRun)
            return Refuse("-check compares a server with the release and writes nothing: give "
                          "no -out or -dry-run with it\n");
    } else {
        if (request->checkFull) return Refuse("-check-full goes with -check URL\n");
        if (request->outDir == NULL) return Refuse("-out DIR is missing\n");
    }
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const UpdateItem *item = &UpdateCatalogue[i];
        if (!RecordIsExecutable(item)) continue;
        int toBrowser = request->browser && strcmp(item->name, UPD_SELF_NAME) == 0;
        if (toBrowser && request->installers[i] != NULL)
            return Refuse("-browser hands %s to the browser: give no -installer %s=...\n",
                          item->name, item->name);
        if (!toBrowser && request->installers[i] == NULL)
            return Refuse("-installer %s=NAME is missing%s\n", item->name,
                          strcmp(item->name, UPD_SELF_NAME) == 0 ? " (or give -browser)" : "");
    }
    return 1;
}

/* Reads a whole small file into text (capacity bytes, terminated). 1 when it could. */
static int ReadSmallFile(const char *path, char *text, size_t capacity)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL) return 0;
    size_t length = fread(text, 1, capacity - 1, file);
    int ok = !ferror(file);
    fclose(file);
    text[length] = '\0';
    return ok;
}

/* The ids of the keys this build trusts, as "A" or "A and B". 0 when it trusts none. */
static int TrustedKeyIds(char *ids, int capacity)
{
    ids[0] = '\0';
    char key[KEY_LINE_CAPACITY], id[UPD_KEY_ID_CAPACITY];
    for (int i = 0; UPD_PublicKeyAt(UPD_PUBLISHER_KEY, i, key, sizeof key); i++) {
        if (!UPD_PublicKeyId(key, id, sizeof id)) return 0;
        size_t used = strlen(ids);
        UPD_FormatString(ids + used, capacity - (int)used, "%s%s", i > 0 ? " and " : "", id);
    }
    return ids[0] != '\0';
}

/* Settles the key the installers' signatures must verify against: -key's line, which must
 * be one this build trusts, or else the build's own keys. Key files are checked before
 * anything else is looked at: a secret key given by mistake is refused at once. */
static int ResolveKey(const char *keyFile, char *keyLine, int capacity)
{
    char trustedIds[KEY_IDS_CAPACITY];
    int trusts = TrustedKeyIds(trustedIds, sizeof trustedIds);
    if (UPD_PUBLISHER_KEY[0] != '\0' && !trusts)
        return Refuse("this build's publisher key (QV_PUBLISHER_KEY) is unreadable; rebuild "
                      "with the base64 line of minisign.pub\n");
    if (keyFile == NULL) {
        if (!trusts)
            return Refuse("-key FILE is missing, and this build trusts no publisher key (build "
                          "with QV_PUBLISHER_KEY, as the updater)\n");
        UPD_FormatString(keyLine, capacity, "%s", UPD_PUBLISHER_KEY);
        return 1;
    }

    char text[KEY_FILE_CAPACITY];
    if (!ReadSmallFile(keyFile, text, sizeof text))
        return Refuse("cannot read the public key %s\n", keyFile);
    const char *line = text;
    size_t commentLength = 0;
    if (strncmp(line, "untrusted comment:", 18) == 0) {
        commentLength = strcspn(line, "\n");
        line = line[commentLength] == '\n' ? line + commentLength + 1 : "";
    }
    size_t lineLength = strcspn(line, "\r\n");
    char comment[KEY_FILE_CAPACITY];
    UPD_FormatString(comment, sizeof comment, "%.*s", (int)commentLength, text);
    if (strstr(comment, "secret key") != NULL || lineLength >= SECRET_KEY_LINE_MIN)
        return Refuse("-key %s is a minisign secret key: give the public key (minisign.pub), "
                      "and keep the secret one to yourself\n",
                      keyFile);
    char id[UPD_KEY_ID_CAPACITY];
    UPD_FormatString(keyLine, capacity, "%.*s", (int)lineLength, line);
    if (lineLength == 0 || !UPD_PublicKeyId(keyLine, id, sizeof id))
        return Refuse("%s holds no minisign public key\n", keyFile);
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
    return Refuse("-key %s has key id %s, but this build trusts %s\n", keyFile, id,
                  trustedIds);
}

/* An installer name the updater will accept, by the updater's own rule. */
static int CheckInstallerName(const char *executable, const char *name)
{
    if (UPD_IsInstallerName(name)) return 1;
    if (strcasecmp(name, UPD_SELF_NAME) == 0)
        return Refuse("installer for %s: \"%s\" is handed to the browser, not run; use "
                      "-browser\n",
                      executable, name);
    return Refuse("installer for %s: the updater refuses \"%s\": an installer's name has at "
                  "most 63 bytes of letters, digits and ._+-, contains \".exe\", and is not a "
                  "file of the game (qv_upd.exe, quorvalin.exe, ...)\n",
                  executable, name);
}

static int IsRegularFile(const char *path)
{
    std::error_code error;
    return fs::is_regular_file(fs::path(path), error) ? 1 : 0;
}

/* An installer's .minisig: small enough for the updater, bound to the installer's name, and
 * valid for the installer under keyLine, the same check every updater makes. */
static int CheckInstallerSignature(const char *releaseDir, const char *name,
                                   const char *keyLine, const char *keyName)
{
    char path[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(path, sizeof path, "%s/%s.minisig", releaseDir, name);
    std::error_code error;
    uintmax_t size = fs::file_size(fs::path(path), error);
    if (error) return Refuse("cannot read %s\n", path);
    if (size > SIGNATURE_TEXT_LIMIT)
        return Refuse("%s is larger than the 1023 bytes the updater accepts (shorten its "
                      "trusted comment)\n",
                      path);
    char signature[SIGNATURE_TEXT_LIMIT + 1];
    if (!ReadSmallFile(path, signature, sizeof signature)) return Refuse("cannot read %s\n", path);
    if (!UPD_SignatureNamesFile(signature, name))
        return Refuse("%s is not bound to %s: its trusted comment must carry file:%s (sign "
                      "without -t, or put file:%s in it)\n",
                      path, name, name, name);

    UPD_FormatString(path, sizeof path, "%s/%s", releaseDir, name);
    FILE *file = fopen(path, "rb");
    if (file == NULL) return Refuse("cannot read %s\n", path);
    char reason[UPD_REASON_CAPACITY];
    int valid = UPD_VerifySignature(file, signature, keyLine, reason, sizeof reason);
    fclose(file);
    if (!valid) return Refuse("installer %s does not verify against %s (%s)\n", path, keyName,
                              reason);
    return 1;
}

/* A -previous folder holds at least one of the packages patches are made from; a release
 * that lacks one of them gets no patch of it. */
static int CheckPreviousRelease(const char *folder)
{
    std::error_code error;
    if (!fs::is_directory(fs::path(folder), error))
        return Refuse("previous release folder %s does not exist\n", folder);
    char path[PUBLISH_PATH_CAPACITY];
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        if (RecordIsExecutable(&UpdateCatalogue[i])) continue;
        UPD_FormatString(path, sizeof path, "%s/%s", folder, UpdateCatalogue[i].localPath);
        if (IsRegularFile(path)) return 1;
    }
    return Refuse("previous release %s holds none of the packages (data/pak4.pak, "
                  "data/pak6.pak, data/pak5.pak): give a release folder\n", folder);
}

/* Every file the release must hold is there, and every installer is one the updater will
 * accept and run. Names each problem. */
static int CheckRelease(const PublishRequest *request, const char *keyLine)
{
    int complete = 1;
    char path[PUBLISH_PATH_CAPACITY];
    std::error_code error;
    if (!fs::is_directory(fs::path(request->releaseDir), error))
        return Refuse("release folder %s does not exist\n", request->releaseDir);
    const char *keyName = request->keyFile != NULL ? request->keyFile : "this build's key";
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const UpdateItem *item = &UpdateCatalogue[i];
        UPD_FormatString(path, sizeof path, "%s/%s", request->releaseDir, item->localPath);
        if (!IsRegularFile(path)) complete = Refuse("release file %s is missing\n", path);
        const char *installer = request->installers[i];
        if (installer == NULL) continue;
        if (!CheckInstallerName(item->name, installer)) {
            complete = 0;
            continue;
        }
        UPD_FormatString(path, sizeof path, "%s/%s", request->releaseDir, installer);
        int present = IsRegularFile(path);
        if (!present) complete = Refuse("installer %s is missing\n", path);
        UPD_FormatString(path, sizeof path, "%s/%s.minisig", request->releaseDir, installer);
        if (!IsRegularFile(path)) {
            complete = Refuse("installer signature %s is missing\n", path);
        } else if (present &&
                   !CheckInstallerSignature(request->releaseDir, installer, keyLine, keyName)) {
            complete = 0;
        }
    }
    for (int i = 0; i < request->previousCount; i++)
        if (!CheckPreviousRelease(request->previous[i])) complete = 0;
    return complete;
}

/* -out without trailing separators; refuses a folder this tool did not write. */
static int PlanOutput(const char *outDir, OutputPlan *plan)
{
    UPD_FormatString(plan->outDir, sizeof plan->outDir, "%s", outDir);
    size_t length = strlen(plan->outDir);
    while (length > 1 && plan->outDir[length - 1] == '/') plan->outDir[--length] = '\0';
    const char *last = FileNamePart(plan->outDir);
    if (last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
        return Refuse("-out %s: give the folder by its own name\n", outDir);

    std::error_code error;
    fs::path parent = fs::path(plan->outDir).parent_path();
    if (!parent.empty() && !fs::is_directory(parent, error))
        return Refuse("-out %s: the folder %s does not exist\n", outDir, parent.string().c_str());
    fs::file_status status = fs::symlink_status(fs::path(plan->outDir), error);
    if (!fs::exists(status)) {
        plan->replacing = 0;
        return 1;
    }
    char marker[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(marker, sizeof marker, "%s/%s", plan->outDir, kMarkerName);
    if (!fs::is_directory(status) || !IsRegularFile(marker))
        return Refuse("-out %s exists and was not written by qv_publish; give a new folder\n",
                      outDir);
    plan->replacing = 1;
    return 1;
}

/* Creates a new folder "<base>.<word>-N" beside base. 1 with its path in path. */
static int CreateSiblingFolder(const char *base, const char *word, char *path, int capacity)
{
    for (int n = 1; n <= SIBLING_ATTEMPTS; n++) {
        UPD_FormatString(path, capacity, "%s.%s-%d", base, word, n);
        std::error_code error;
        if (fs::create_directory(fs::path(path), error)) return 1;
        if (error) break; /* exists() is not an error; anything else ends the search */
    }
    path[0] = '\0';
    return Refuse("cannot create a folder beside %s\n", base);
}

/* A free name "<base>.<word>-N" beside base, not created. */
static int FreeSiblingName(const char *base, const char *word, char *path, int capacity)
{
    for (int n = 1; n <= SIBLING_ATTEMPTS; n++) {
        UPD_FormatString(path, capacity, "%s.%s-%d", base, word, n);
        std::error_code error;
        if (!fs::exists(fs::symlink_status(fs::path(path), error))) return 1;
    }
    return Refuse("no free name beside %s\n", base);
}


static void RemoveTree(const char *path)
{
    std::error_code error;
    if (path[0] != '\0') fs::remove_all(fs::path(path), error);
}

/* Writes text into a new file; checks that every byte reached it. */
static int WriteTextFile(const char *path, const char *text)
{
    FILE *file = fopen(path, "wb");
    if (file == NULL) return Refuse("cannot create %s\n", path);
    size_t length = strlen(text);
    int written = fwrite(text, 1, length, file) == length;
    if (fclose(file) != 0 || !written) return Refuse("cannot write %s\n", path);
    return 1;
}

/* Where the bytes of a released file go while they are digested. */
enum SinkKind { SINK_NONE = 0, SINK_COPY = 1, SINK_ZIP = 2 };

/* Reads source once: digests it and copies it into target as it is (SINK_COPY), or as the
 * single deflated entry entryName of a new zip archive target (SINK_ZIP). */
static int DigestAndWrite(const char *source, SinkKind sink, const char *target,
                          const char *entryName, unsigned char digest[UPD_DIGEST_SIZE])
{
    FILE *input = fopen(source, "rb");
    if (input == NULL) return Refuse("cannot read %s\n", source);

    FILE *copy = NULL;
    zipFile zip = NULL;
    int ok = 1;
    if (sink == SINK_COPY) {
        copy = fopen(target, "wb");
        if (copy == NULL) ok = Refuse("cannot create %s\n", target);
    }
    if (sink == SINK_ZIP) {
        std::error_code error;
        uintmax_t size = fs::file_size(fs::path(source), error);
        int zip64 = !error && size >= kZip64Size;
        /* A fixed date: the same release always gives the same archive. */
        zip_fileinfo info;
        memset(&info, 0, sizeof info);
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        zip = zipOpen64(target, APPEND_STATUS_CREATE);
        if (zip == NULL) {
            ok = Refuse("cannot create %s\n", target);
        } else if (zipOpenNewFileInZip64(zip, entryName, &info, NULL, 0, NULL, 0, NULL,
                                         Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
            ok = Refuse("cannot add %s to %s\n", entryName, target);
        }
    }

    static unsigned char buffer[COPY_BUFFER_SIZE];
    MD5Context context;
    MD5Init(&context);
    size_t got;
    while (ok && (got = fread(buffer, 1, sizeof buffer, input)) > 0) {
        MD5Update(&context, buffer, got);
        if (copy != NULL && fwrite(buffer, 1, got, copy) != got)
            ok = Refuse("cannot write %s\n", target);
        if (zip != NULL && zipWriteInFileInZip(zip, buffer, (unsigned)got) != ZIP_OK)
            ok = Refuse("cannot write %s\n", target);
    }
    if (ok && ferror(input)) ok = Refuse("cannot read %s\n", source);
    fclose(input);
    MD5Final(digest, &context);

    if (copy != NULL && fclose(copy) != 0 && ok) ok = Refuse("cannot write %s\n", target);
    if (zip != NULL) {
        int entryClosed = zipCloseFileInZip(zip) == ZIP_OK;
        int archiveClosed = zipClose(zip, NULL) == ZIP_OK;
        if (ok && (!entryClosed || !archiveClosed)) ok = Refuse("cannot write %s\n", target);
    }
    return ok;
}


/* ---- Patches ----------------------------------------------------------------------------
 *
 * A patch turns a previous release's package into this release's: a zstd frame made with
 * the old package as its prefix, long-distance matching on, and a window that reaches from
 * the end of the new package back to the start of the old one. The frame states its content
 * size and carries a checksum; the updater decodes it in one call with both files mapped. */

/* The smallest window, as a power of two, that covers the old and the new bytes together,
 * within what the updater accepts. */
static int PatchWindowLog(long long oldSize, long long newSize)
{
    int windowLog = PATCH_WINDOW_LOG_MIN;
    while (windowLog < FS_PATCH_WINDOW_LOG_MAX && (1LL << windowLog) < oldSize + newSize)
        windowLog++;
    return windowLog;
}

/* Makes the patch from oldPath to newPath into patchPath, through a mapped output of the
 * largest size a frame can have, cut to the frame afterwards. 1 with its size in *size. */
static int MakePatch(const char *oldPath, const char *newPath, const char *patchPath,
                     long long *size)
{
    MappedFile old, young, patch;
    memset(&patch, 0, sizeof patch);
    if (!UPD_MapFileRead(oldPath, &old)) return Refuse("cannot read %s\n", oldPath);
    if (!UPD_MapFileRead(newPath, &young)) {
        UPD_UnmapFile(&old);
        return Refuse("cannot read %s\n", newPath);
    }
    size_t bound = ZSTD_compressBound((size_t)young.size);
    ZSTD_CCtx *encoder = ZSTD_createCCtx();
    size_t made = 0;
    int ok = encoder != NULL ? 1 : Refuse("out of memory for a patch of %s\n", newPath);
    if (ok && !UPD_MapFileWrite(patchPath, (long long)bound, &patch))
        ok = Refuse("cannot create %s of %llu bytes\n", patchPath, (unsigned long long)bound);
    if (ok) {
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, PATCH_LEVEL);
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, PatchWindowLog(old.size, young.size));
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 1);
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 1);
        made = ZSTD_CCtx_refPrefix(encoder, old.data, (size_t)old.size);
        if (!ZSTD_isError(made))
            made = ZSTD_compress2(encoder, patch.data, bound, young.data, (size_t)young.size);
        if (ZSTD_isError(made))
            ok = Refuse("cannot make a patch from %s to %s: %s\n", oldPath, newPath,
                        ZSTD_getErrorName(made));
    }
    ZSTD_freeCCtx(encoder);
    UPD_UnmapFile(&patch);
    UPD_UnmapFile(&young);
    UPD_UnmapFile(&old);
    if (!ok) return 0;
    FILE *file = fopen(patchPath, "r+b");
    if (file == NULL || !UPD_TruncateFile(file, (long long)made) || fclose(file) != 0)
        return Refuse("cannot write %s\n", patchPath);
    *size = (long long)made;
    return 1;
}

/* One line of a package's listing after its payload: a patch file (path set) or a note. */
struct PatchEntry {
    char name[PUBLISH_PATH_CAPACITY];    /* the patch's served name; "" for a note */
    char path[PUBLISH_PATH_CAPACITY];    /* the made patch; "" for a note or a dry run */
    char listing[PUBLISH_PATH_CAPACITY]; /* what the listing says of it */
    int served;                          /* 1 = a file of the folder, 0 = a note */
};

/* The patches of one package: the lines they add to its signature text, what the listing
 * says after the payload, and the old digests they start from. */
struct PatchPlan {
    char lines[SIGNATURE_TEXT_LIMIT + 1];                /* "delta OLDMD5 SIZE\n" each */
    char fromDigests[PREVIOUS_CAPACITY][2 * UPD_DIGEST_SIZE + 1]; /* one per patch made */
    int made;                                            /* patches advertised */
    PatchEntry entries[PREVIOUS_CAPACITY];               /* patches and notes, in order */
    int entryCount;
};

static PatchEntry *AddEntry(PatchPlan *plan, const char *name, int served)
{
    PatchEntry *entry = &plan->entries[plan->entryCount++];
    memset(entry, 0, sizeof *entry);
    UPD_FormatString(entry->name, sizeof entry->name, "%s", name);
    entry->served = served;
    return entry;
}

/* The size in bytes of the file at path; -1 when it cannot be read. */
static long long SizeOf(const char *path)
{
    std::error_code error;
    uintmax_t size = fs::file_size(fs::path(path), error);
    return error ? -1 : (long long)size;
}

/* The patch from one previous release's package, when it differs: made, verified by
 * applying it, and added to plan while its line fits the text (firstLine is the text's
 * start). A dry run only plans it. 0 on a failure that stops the run; *full set to 1 once
 * the text has no room left for further patches. */
static int PlanPatch(const char *previous, const UpdateItem *item, const char *newPath,
                     const char *newHex, const char *payloadPath, const char *firstLine,
                     FolderRun *run, PatchPlan *plan, int *full)
{
    const char *fileName = FileNamePart(item->localPath);
    char oldPath[PUBLISH_PATH_CAPACITY], stem[UPD_DOWNLOAD_NAME_CAPACITY];
    UPD_FormatString(oldPath, sizeof oldPath, "%s/%s", previous, item->localPath);
    UPD_StripExtension(item->downloadName, stem);
    if (!IsRegularFile(oldPath)) {
        UPD_FormatString(AddEntry(plan, "", 0)->listing, PUBLISH_PATH_CAPACITY,
                         "no patch from %s: it has no %s", previous, item->localPath);
        return 1;
    }
    unsigned char digest[UPD_DIGEST_SIZE];
    char oldHex[2 * UPD_DIGEST_SIZE + 1];
    if (!DigestAndWrite(oldPath, SINK_NONE, NULL, NULL, digest)) return 0;
    UPD_DigestToText(digest, oldHex);
    if (strcmp(oldHex, newHex) == 0) {
        UPD_FormatString(AddEntry(plan, "", 0)->listing, PUBLISH_PATH_CAPACITY,
                         "no patch from %s: unchanged", previous);
        return 1;
    }
    for (int i = 0; i < plan->made; i++) {
        if (strcmp(plan->fromDigests[i], oldHex) != 0) continue;
        UPD_FormatString(AddEntry(plan, "", 0)->listing, PUBLISH_PATH_CAPACITY,
                         "no patch from %s: the same %s as a newer release's", previous,
                         fileName);
        return 1;
    }

    /* The updater takes no patch whose result passes this bound: the package is whole. */
    long long oldSize = SizeOf(oldPath), newSize = SizeOf(newPath);
    if (newSize > FS_PatchResultLimit(oldSize)) {
        UPD_FormatString(AddEntry(plan, "", 0)->listing, PUBLISH_PATH_CAPACITY,
                         "no patch from %s: its %lld bytes grow to %lld, more than the %lld "
                         "the updater takes by a patch", oldPath, oldSize, newSize,
                         FS_PatchResultLimit(oldSize));
        return 1;
    }
    char name[PUBLISH_PATH_CAPACITY], line[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(name, sizeof name, "%s.%s.qvdelta", stem, oldHex);
    long long payloadSize = SizeOf(payloadPath);
    /* A dry run makes no patch: its line is reckoned at the largest size a patch can have. */
    long long size = (long long)ZSTD_compressBound((size_t)newSize);
    if (run->mode != MODE_DRY_RUN) {
        char patchPath[PUBLISH_PATH_CAPACITY], checkPath[PUBLISH_PATH_CAPACITY];
        char reason[FS_PATCH_REASON_CAPACITY];
        UPD_FormatString(patchPath, sizeof patchPath, "%s/%s", run->folder, name);
        UPD_FormatString(checkPath, sizeof checkPath, "%s/%s.applied", run->folder, name);
        auto started = std::chrono::steady_clock::now();
        if (!MakePatch(oldPath, newPath, patchPath, &size)) return 0;
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        /* The updater's own code must turn the old package into this release's. */
        int applied = FS_ApplyPatch(oldPath, patchPath, checkPath, newHex, -1, reason,
                                    sizeof reason);
        UPD_DeleteFile(checkPath);
        if (applied != 0)
            return Refuse("the patch from %s does not give %s: %s\n", oldPath, newPath, reason);
        PatchEntry *entry = AddEntry(plan, name, 1);
        UPD_FormatString(entry->path, sizeof entry->path, "%s", patchPath);
        UPD_FormatString(entry->listing, sizeof entry->listing,
                         "patch from %s: %lld bytes, %.2f%% of %s's %lld bytes (made in "
                         "%.1f s, verified)", oldPath, size, payloadSize > 0 ? 100.0 * (double)size /
                         (double)payloadSize : 0.0, FileNamePart(payloadPath), payloadSize,
                         seconds);
        if (size >= payloadSize) {
            UPD_DeleteFile(patchPath);
            entry->served = 0;
            entry->name[0] = '\0';
            UPD_FormatString(entry->listing, sizeof entry->listing,
                             "no patch from %s: its %lld bytes are no fewer than %s's %lld",
                             oldPath, size, FileNamePart(payloadPath), payloadSize);
            return 1;
        }
    } else {
        UPD_FormatString(AddEntry(plan, name, 1)->listing, PUBLISH_PATH_CAPACITY,
                         "patch from %s, made and verified when publishing", oldPath);
    }

    UPD_FormatString(line, sizeof line, "delta %s %lld\n", oldHex, size);
    if (strlen(firstLine) + strlen(plan->lines) + strlen(line) > SIGNATURE_TEXT_LIMIT) {
        PatchEntry *entry = &plan->entries[plan->entryCount - 1];
        if (entry->path[0] != '\0') UPD_DeleteFile(entry->path);
        entry->served = 0;
        entry->name[0] = '\0';
        UPD_FormatString(entry->listing, sizeof entry->listing,
                         "no patch from %s or older: the signature text would pass %d bytes",
                         previous, SIGNATURE_TEXT_LIMIT);
        *full = 1;
        return 1;
    }
    size_t used = strlen(plan->lines);
    UPD_FormatString(plan->lines + used, (int)(sizeof plan->lines - used), "%s", line);
    UPD_FormatString(plan->fromDigests[plan->made++], 2 * UPD_DIGEST_SIZE + 1, "%s", oldHex);
    return 1;
}

/* Plans the patches of one package from each -previous release, newest first, until its
 * signature text (starting with firstLine) has no room for another. */
static int PlanPatches(const PublishRequest *request, const UpdateItem *item,
                       const char *newPath, const char *newHex, const char *payloadPath,
                       const char *firstLine, FolderRun *run, PatchPlan *plan)
{
    memset(plan, 0, sizeof *plan);
    int full = 0;
    for (int i = 0; i < request->previousCount && !full; i++) {
        if (!PlanPatch(request->previous[i], item, newPath, newHex, payloadPath, firstLine,
                       run, plan, &full))
            return 0;
    }
    return 1;
}

/* What one fetch from the server brought: a text, or the size and digest of a payload. */
struct Fetched {
    int keepText;     /* 1 = collect the body into text */
    int digest;       /* 1 = digest the body as it arrives */
    char *text;       /* FETCHED_TEXT_CAPACITY bytes, not terminated; NULL when not kept */
    size_t length;    /* body bytes received */
    int overflow;     /* 1 when the text did not fit */
    MD5Context md5;   /* digest of the body when digest is 1 */
};

static size_t ReceiveBody(char *data, size_t size, size_t count, void *userdata)
{
    Fetched *fetched = (Fetched *)userdata;
    size_t length = size * count;
    if (fetched->keepText) {
        if (fetched->length + length >= FETCHED_TEXT_CAPACITY) fetched->overflow = 1;
        else memcpy(fetched->text + fetched->length, data, length);
    }
    if (fetched->digest) MD5Update(&fetched->md5, data, length);
    fetched->length += length;
    return length;
}

/* Fetches url as the updater would (no redirects followed); head = 1 asks for the headers
 * only, and *size gets the announced length (-1 = none). The HTTP status, or 0 with the
 * library's reason in error when no answer came. */
static long Fetch(const char *url, int head, Fetched *fetched, long long *size, char *error,
                  int capacity)
{
    CURL *curl = curl_easy_init();
    if (curl == NULL) {
        UPD_FormatString(error, capacity, "%s", "the HTTP library did not start");
        return 0;
    }
    char curlError[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ReceiveBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, fetched);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, (long)CHECK_CONNECT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (long)CHECK_STALL_SECONDS);
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_off_t length = -1;
    if (result == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    } else {
        UPD_FormatString(error, capacity, "%s",
                         curlError[0] != '\0' ? curlError : curl_easy_strerror(result));
    }
    curl_easy_cleanup(curl);
    if (size != NULL) *size = (long long)length;
    return status;
}

/* Prints one -check line and counts it. */
static void Report(FolderRun *run, const char *name, const char *verdict, const char *detail)
{
    if (strcmp(verdict, "differs") == 0) run->differing++;
    if (strcmp(verdict, "missing") == 0) run->missing++;
    UPD_Print("%-*s %s%s%s%s\n", LISTING_WIDTH, name, verdict, detail[0] != '\0' ? " (" : "",
              detail, detail[0] != '\0' ? ")" : "");
}

/* Reports a fetch that brought no good answer. 1 when the answer was a 200. */
static int ReportStatus(FolderRun *run, const char *name, long status, const char *error)
{
    if (status == 200) return 1;
    char detail[UPD_REASON_CAPACITY * 2];
    if (status == 0) UPD_FormatString(detail, sizeof detail, "%s", error);
    else if (status >= 300 && status < 400)
        UPD_FormatString(detail, sizeof detail, "HTTP %ld: a redirect, which the updater does "
                         "not follow", status);
    else UPD_FormatString(detail, sizeof detail, "HTTP %ld", status);
    Report(run, name, "missing", detail);
    return 0;
}

/* Compares the server's copy of a text with what the release gives. */
static void CheckText(FolderRun *run, const char *name, const char *expected)
{
    static char text[FETCHED_TEXT_CAPACITY];
    char url[PUBLISH_PATH_CAPACITY], error[CURL_ERROR_SIZE + 64] = "";
    UPD_FormatString(url, sizeof url, "%s%s", run->baseUrl, name);
    Fetched fetched;
    memset(&fetched, 0, sizeof fetched);
    fetched.keepText = 1;
    fetched.text = text;
    long status = Fetch(url, 0, &fetched, NULL, error, sizeof error);
    if (!ReportStatus(run, name, status, error)) return;
    int same = !fetched.overflow && fetched.length == strlen(expected) &&
               memcmp(text, expected, fetched.length) == 0;
    Report(run, name, same ? "same" : "differs", same ? "" : "its text is not the release's");
}

/* Compares the server's copy of a payload with the local file that holds what the release
 * gives: its size, and under -check-full its digest. */
static void CheckPayload(FolderRun *run, const char *name, const char *expectedPath)
{
    std::error_code fsError;
    uintmax_t expectedSize = fs::file_size(fs::path(expectedPath), fsError);
    char url[PUBLISH_PATH_CAPACITY], error[CURL_ERROR_SIZE + 64] = "";
    UPD_FormatString(url, sizeof url, "%s%s", run->baseUrl, name);
    Fetched fetched;
    memset(&fetched, 0, sizeof fetched);
    long long size = -1;
    long status = 0;
    if (!run->checkFull) status = Fetch(url, 1, &fetched, &size, error, sizeof error);
    if (run->checkFull || (status == 200 && size < 0)) {
        memset(&fetched, 0, sizeof fetched);
        fetched.digest = 1;
        MD5Init(&fetched.md5);
        status = Fetch(url, 0, &fetched, NULL, error, sizeof error);
        size = (long long)fetched.length;
    }
    if (!ReportStatus(run, name, status, error)) return;
    char detail[UPD_REASON_CAPACITY * 2] = "";
    if ((uintmax_t)size != expectedSize) {
        UPD_FormatString(detail, sizeof detail, "%lld bytes, the release's %llu", size,
                         (unsigned long long)expectedSize);
    } else if (fetched.digest) {
        unsigned char served[UPD_DIGEST_SIZE], expected[UPD_DIGEST_SIZE];
        MD5Final(served, &fetched.md5);
        if (!DigestAndWrite(expectedPath, SINK_NONE, NULL, NULL, expected)) {
            Report(run, name, "differs", "the release's copy cannot be read");
            return;
        }
        char hex[2 * UPD_DIGEST_SIZE + 1];
        UPD_DigestToText(served, hex);
        if (memcmp(served, expected, sizeof served) != 0)
            UPD_FormatString(detail, sizeof detail, "MD5 %s is not the release's", hex);
    }
    Report(run, name, detail[0] == '\0' ? "same" : "differs", detail);
}

/* One text of the folder: written, listed, or compared. */
static int EmitText(FolderRun *run, const char *name, const char *text, const char *listing)
{
    if (run->mode == MODE_CHECK) {
        CheckText(run, name, text);
        return 1;
    }
    if (run->mode == MODE_PUBLISH) {
        char target[PUBLISH_PATH_CAPACITY];
        UPD_FormatString(target, sizeof target, "%s/%s", run->folder, name);
        if (!WriteTextFile(target, text)) return 0;
    }
    UPD_Print("%-*s %s\n", LISTING_WIDTH, name, listing);
    return 1;
}

/* One payload of the folder, whose bytes are those of the file at path: copied, listed, or
 * compared. copy = 0 when path already is the published file. */
static int EmitPayload(FolderRun *run, const char *name, const char *path, int copy,
                       const char *listing)
{
    if (run->mode == MODE_CHECK) {
        CheckPayload(run, name, path);
        return 1;
    }
    if (run->mode == MODE_PUBLISH && copy) {
        char target[PUBLISH_PATH_CAPACITY];
        unsigned char unused[UPD_DIGEST_SIZE];
        UPD_FormatString(target, sizeof target, "%s/%s", run->folder, name);
        if (!DigestAndWrite(path, SINK_COPY, target, NULL, unused)) return 0;
    }
    UPD_Print("%-*s %s\n", LISTING_WIDTH, name, listing);
    return 1;
}

/* Lists, or compares with the server's, the patches and notes of a plan after its payload.
 * Notes are not printed by -check, whose lines are verdicts only. */
static int EmitPatches(FolderRun *run, const PatchPlan *plan)
{
    for (int i = 0; i < plan->entryCount; i++) {
        const PatchEntry *entry = &plan->entries[i];
        if (entry->served) {
            if (!EmitPayload(run, entry->name, entry->path, 0, entry->listing)) return 0;
        } else if (run->mode != MODE_CHECK) {
            UPD_Print("%-*s %s\n", LISTING_WIDTH, entry->name, entry->listing);
        }
    }
    return 1;
}

/* Publishes one catalogue record: its signature text, and its payload or name text. */
static int PublishRecord(const PublishRequest *request, int index, FolderRun *run)
{
    const UpdateItem *item = &UpdateCatalogue[index];
    const char *fileName = FileNamePart(item->localPath);
    char source[PUBLISH_PATH_CAPACITY], target[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(source, sizeof source, "%s/%s", request->releaseDir, item->localPath);

    SinkKind sink = SINK_NONE;
    if (!RecordIsExecutable(item))
        sink = strcmp(item->downloadName, fileName) == 0 ? SINK_COPY : SINK_ZIP;
    if (sink == SINK_ZIP && strstr(item->downloadName, ".zip") == NULL)
        return Refuse("%s: no way to publish it as %s\n", item->name, item->downloadName);

    /* One read of the released file digests it and makes what is served: the copy or the
     * archive in the new folder, the archive in scratch for -check, nothing for -dry-run. */
    SinkKind written = SINK_NONE;
    if (run->mode == MODE_PUBLISH || (run->mode == MODE_CHECK && sink == SINK_ZIP))
        written = sink;
    UPD_FormatString(target, sizeof target, "%s/%s", run->folder, item->downloadName);
    unsigned char digest[UPD_DIGEST_SIZE];
    if (!DigestAndWrite(source, written, target, fileName, digest)) return 0;
    char hex[2 * UPD_DIGEST_SIZE + 1];
    UPD_DigestToText(digest, hex);

    char text[PUBLISH_PATH_CAPACITY], listing[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(text, sizeof text, "%s  %s\n", hex, fileName);
    UPD_FormatString(listing, sizeof listing, "%s  %s", hex, fileName);
    /* A package's patches come first: their lines follow the first line of its text. */
    static PatchPlan patches;
    memset(&patches, 0, sizeof patches);
    const char *payload = sink == SINK_ZIP ? target : source;
    if (sink != SINK_NONE &&
        !PlanPatches(request, item, source, hex, payload, text, run, &patches))
        return 0;
    if (patches.made > 0) {
        size_t used = strlen(text);
        UPD_FormatString(text + used, (int)(sizeof text - used), "%s", patches.lines);
        used = strlen(listing);
        UPD_FormatString(listing + used, (int)(sizeof listing - used), ", %d patch%s",
                         patches.made, patches.made == 1 ? "" : "es");
    }
    if (!EmitText(run, item->signatureFile, text, listing)) return 0;

    if (sink != SINK_NONE) {
        UPD_FormatString(listing, sizeof listing, "%s%s", source,
                         sink == SINK_ZIP ? ", deflated" : "");
        return EmitPayload(run, item->downloadName, payload, 0, listing) &&
               EmitPatches(run, &patches);
    }
    /* Executables: the name text says what the updater downloads instead. */
    const char *download = request->installers[index];
    if (download == NULL) download = UPD_SELF_NAME; /* -browser */
    char nameText[PUBLISH_PATH_CAPACITY];
    UPD_StripExtension(item->signatureFile, nameText);
    UPD_FormatString(nameText + strlen(nameText), (int)(sizeof nameText - strlen(nameText)),
                     ".txt");
    UPD_FormatString(text, sizeof text, "%s\n", download);
    if (!EmitText(run, nameText, text, download)) return 0;
    if (request->installers[index] != NULL) return 1;
    /* -browser: the address the updater hands to the browser must serve the new updater. */
    UPD_FormatString(listing, sizeof listing, "%s, for the browser", source);
    return EmitPayload(run, UPD_SELF_NAME, source, 1, listing);
}

/* Publishes an installer and its signature, both checked before anything was written. */
static int PublishInstaller(const PublishRequest *request, const char *name, FolderRun *run)
{
    char source[PUBLISH_PATH_CAPACITY], signatureName[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(signatureName, sizeof signatureName, "%s.minisig", name);
    UPD_FormatString(source, sizeof source, "%s/%s", request->releaseDir, signatureName);
    char signature[SIGNATURE_TEXT_LIMIT + 1];
    if (!ReadSmallFile(source, signature, sizeof signature))
        return Refuse("cannot read %s\n", source);
    if (run->mode == MODE_CHECK) CheckText(run, signatureName, signature);
    else if (!EmitPayload(run, signatureName, source, 1, source)) return 0;

    char listing[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(source, sizeof source, "%s/%s", request->releaseDir, name);
    UPD_FormatString(listing, sizeof listing, "%s, signature verified", source);
    return EmitPayload(run, name, source, 1, listing);
}

/* Writes, lists or compares the whole served folder. 1 when nothing failed. */
static int WriteServerFolder(const PublishRequest *request, FolderRun *run)
{
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        if (!PublishRecord(request, i, run)) return 0;
    }
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const char *name = request->installers[i];
        if (name == NULL) continue;
        int earlier = 0; /* both executables may share one installer */
        for (int j = 0; j < i; j++)
            if (request->installers[j] != NULL && strcmp(request->installers[j], name) == 0)
                earlier = 1;
        if (earlier) continue;
        if (!PublishInstaller(request, name, run)) return 0;
    }
    if (run->mode != MODE_PUBLISH) return 1;
    char marker[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(marker, sizeof marker, "%s/%s", run->folder, kMarkerName);
    return WriteTextFile(marker, kMarkerText);
}

/* Puts the finished folder at plan->outDir. An earlier qv_publish folder there is moved
 * aside first and removed afterwards, so readers find the old folder or the new one. */
static int MoveIntoPlace(OutputPlan *plan)
{
    std::error_code error;
    char retired[PUBLISH_PATH_CAPACITY] = "";
    if (plan->replacing) {
        if (!FreeSiblingName(plan->outDir, "old", retired, sizeof retired)) return 0;
        fs::rename(fs::path(plan->outDir), fs::path(retired), error);
        if (error) return Refuse("cannot move %s aside: %s\n", plan->outDir,
                                 error.message().c_str());
    }
    fs::rename(fs::path(plan->tempDir), fs::path(plan->outDir), error);
    if (error) {
        std::error_code ignored;
        if (retired[0] != '\0') fs::rename(fs::path(retired), fs::path(plan->outDir), ignored);
        return Refuse("cannot move %s to %s: %s\n", plan->tempDir, plan->outDir,
                      error.message().c_str());
    }
    plan->tempDir[0] = '\0';
    RemoveTree(retired);
    return 1;
}

/* Compares the server folder at request->checkUrl with the release. 0 when all is the same,
 * else 1. Archives are made in a scratch folder, as publishing would make them. */
static int CheckServer(const PublishRequest *request)
{
    char baseUrl[PUBLISH_PATH_CAPACITY];
    size_t length = strlen(request->checkUrl);
    UPD_FormatString(baseUrl, sizeof baseUrl, "%s%s", request->checkUrl,
                     length > 0 && request->checkUrl[length - 1] == '/' ? "" : "/");
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error) temp = fs::path(".");
    char scratchBase[PUBLISH_PATH_CAPACITY], scratch[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(scratchBase, sizeof scratchBase, "%s/qv_publish-check",
                     temp.string().c_str());
    if (!CreateSiblingFolder(scratchBase, "scratch", scratch, sizeof scratch)) return 1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        RemoveTree(scratch);
        Refuse("the HTTP library did not start\n");
        return 1;
    }

    UPD_Print("Comparing %s with %s%s:\n", baseUrl, request->releaseDir,
              request->checkFull ? " (sizes and MD5 digests)" : " (texts, and payload sizes)");
    FolderRun run;
    memset(&run, 0, sizeof run);
    run.mode = MODE_CHECK;
    run.folder = scratch;
    run.baseUrl = baseUrl;
    run.checkFull = request->checkFull;
    int compared = WriteServerFolder(request, &run);
    curl_global_cleanup();
    RemoveTree(scratch);
    if (!compared) return 1;
    if (run.differing == 0 && run.missing == 0) {
        UPD_Print("The server holds the release.\n");
        return 0;
    }
    UPD_Print("The server does not hold the release: %d file%s differ%s, %d missing.\n",
              run.differing, run.differing == 1 ? "" : "s", run.differing == 1 ? "s" : "",
              run.missing);
    return 1;
}

/* The address the updater hands to the browser for a new version of itself. */
static void PrintBrowserAddress(const PublishRequest *request)
{
    if (!request->browser) return;
    UPD_Print("An outdated updater hands the player's browser %s://%s/QV13/%s\n",
              UPD_UPDATE_SCHEME, UPD_UPDATE_HOST, UPD_SELF_NAME);
}

int main(int argc, char **argv)
{
    PublishRequest request;
    memset(&request, 0, sizeof request);
    if (!ParseArguments(argc, argv, &request)) return 1;
    if (request.help) {
        UPD_Print("%s", kHelpText);
        return 0;
    }

    /* Everything that needs no heavy work first: the key, the release, the out folder. */
    char keyLine[KEY_LINE_CAPACITY];
    if (!ResolveKey(request.keyFile, keyLine, sizeof keyLine) ||
        !CheckRelease(&request, keyLine))
        return 1;
    if (request.checkUrl != NULL) return CheckServer(&request);

    OutputPlan plan;
    memset(&plan, 0, sizeof plan);
    if (!PlanOutput(request.outDir, &plan)) return 1;
    FolderRun run;
    memset(&run, 0, sizeof run);
    if (request.dryRun) {
        run.mode = MODE_DRY_RUN;
        run.folder = "";
        if (!WriteServerFolder(&request, &run)) return 1;
        PrintBrowserAddress(&request);
        UPD_Print("Dry run: nothing was written; without -dry-run this goes into %s\n",
                  plan.outDir);
        return 0;
    }

    if (!CreateSiblingFolder(plan.outDir, "publishing", plan.tempDir, sizeof plan.tempDir))
        return 1;
    run.mode = MODE_PUBLISH;
    run.folder = plan.tempDir;
    if (!WriteServerFolder(&request, &run) || !MoveIntoPlace(&plan)) {
        RemoveTree(plan.tempDir);
        UPD_Print("Nothing was published.\n");
        return 1;
    }
    PrintBrowserAddress(&request);
    UPD_Print("Published into %s\n", plan.outDir);
    return 0;
}
