/* qv_publish.cpp: the maintainer's publishing tool: lays out the folder the updater reads
 * under "/QV13/" from a release, and refuses anything every updater would then reject. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include <zip.h>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "catalogue/md5.h"
#include "transfer/verify.h"

namespace fs = std::filesystem;

enum {
    PUBLISH_PATH_CAPACITY = 4096,
    /* The updater keeps the first 63 bytes of a download-name text. */
    INSTALLER_NAME_LIMIT = UPD_DOWNLOAD_NAME_CAPACITY - 1,
    /* The updater takes a fetched text only when it arrives in a piece below 1024 bytes;
     * a longer ".minisig" stops every player's run. */
    SIGNATURE_TEXT_LIMIT = 1023,
    KEY_FILE_CAPACITY = 4096,
    KEY_LINE_CAPACITY = 512,
    COPY_BUFFER_SIZE = 65536,
    /* Free names tried for the temporary and the retired folder beside -out. */
    SIBLING_ATTEMPTS = 1000,
    /* Width of the first column of the listing printed while publishing. */
    LISTING_WIDTH = 20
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
    "  qv_publish -release DIR -out DIR -key FILE -installer qv_upd.exe=NAME\n"
    "             -installer quorvalin.exe=NAME [-browser]\n"
    "\n"
    "  -release DIR  the release, laid out like the game's root folder: qv_upd.exe,\n"
    "                quorvalin.exe, data/pak4.pak, data/pak6.pak, data/pak5.pak, and at its\n"
    "                root each installer NAME with its minisign signature NAME.minisig\n"
    "  -out DIR      the folder to serve as \"/QV13/\". It must not exist yet, or be a folder\n"
    "                qv_publish wrote before, which is then replaced as a whole\n"
    "  -key FILE     the publisher's minisign.pub, the key the updater was built with\n"
    "                (QV_PUBLISHER_KEY); every installer's .minisig must verify against it\n"
    "                and name the installer in its trusted comment (\"file:NAME\", as\n"
    "                minisign writes by default)\n"
    "  -installer EXE=NAME\n"
    "                the installer the updater downloads, verifies and runs (\"/S\" under\n"
    "                -auto) when EXE, qv_upd.exe or quorvalin.exe, is outdated. NAME is a\n"
    "                bare file name of at most 63 bytes (letters, digits and \"._+-\") that\n"
    "                contains \".exe\" (or \".EXE\"), without \".zip\", and not a file of\n"
    "                the game (qv_upd.exe, quorvalin.exe, ...) in any case\n"
    "  -browser      hand a new updater to the player's web browser instead of running an\n"
    "                installer: qv_upd.txt names \"qv_upd.exe\", and no installer is given\n"
    "                for qv_upd.exe\n"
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
    "\n"
    "The folder is written beside -out and moved into place only when complete. On any\n"
    "error nothing is written, an \"Error: \" line says why, and the exit status is 1.\n";

/* What the command line asked for. Paths point into argv. */
struct PublishRequest {
    const char *releaseDir; /* -release; NULL = not given */
    const char *outDir;     /* -out; NULL = not given */
    const char *keyFile;    /* -key; NULL = not given */
    /* -installer NAME per catalogue record (executables only); NULL = none given */
    const char *installers[UPD_CATALOGUE_RECORDS];
    int browser;            /* -browser: 1 = the updater's new version goes to the browser */
    int help;               /* -help: 1 = print the help text and stop */
};

/* The out folder without trailing separators, and the paths derived from it. */
struct OutputPlan {
    char outDir[PUBLISH_PATH_CAPACITY];  /* where the served folder ends up */
    char tempDir[PUBLISH_PATH_CAPACITY]; /* beside outDir while it is written; "" = none */
    int replacing;                       /* 1 when outDir is an earlier qv_publish folder */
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
        if (strcmp(option, "-browser") == 0) {
            request->browser = 1;
            continue;
        }
        int takesValue = strcmp(option, "-release") == 0 || strcmp(option, "-out") == 0 ||
                         strcmp(option, "-key") == 0 || strcmp(option, "-installer") == 0;
        if (!takesValue) return Refuse("unknown option \"%s\" (see qv_publish -help)\n", option);
        if (i + 1 >= argc) return Refuse("%s needs a value (see qv_publish -help)\n", option);
        const char *value = argv[++i];
        if (strcmp(option, "-release") == 0) request->releaseDir = value;
        if (strcmp(option, "-out") == 0) request->outDir = value;
        if (strcmp(option, "-key") == 0) request->keyFile = value;
        if (strcmp(option, "-installer") == 0 && !TakeInstaller(value, request)) return 0;
    }
    if (request->releaseDir == NULL) return Refuse("-release DIR is missing\n");
    if (request->outDir == NULL) return Refuse("-out DIR is missing\n");
    if (request->keyFile == NULL) return Refuse("-key FILE is missing\n");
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

/* An installer name the updater will accept from its name text, download and run. */
static int CheckInstallerName(const char *executable, const char *name)
{
    /* The updater's name text ends at the first space. */
    if (strchr(name, ' ') != NULL)
        return Refuse("installer for %s: \"%s\" holds a space\n", executable, name);
    if (!UPD_IsBareFileName(name))
        return Refuse("installer for %s: \"%s\" is not a bare file name (letters, digits and "
                      "\"._+-\" only)\n",
                      executable, name);
    if (strlen(name) > INSTALLER_NAME_LIMIT)
        return Refuse("installer for %s: \"%s\" is longer than 63 bytes\n", executable, name);
    if (!UPD_NamesExecutable(name))
        return Refuse("installer for %s: \"%s\" does not contain \".exe\"\n", executable, name);
    /* A downloaded ".zip" is unpacked, which would consume the installer. */
    if (strstr(name, ".zip") != NULL)
        return Refuse("installer for %s: \"%s\" contains \".zip\"\n", executable, name);
    if (strcmp(name, UPD_SELF_NAME) == 0)
        return Refuse("installer for %s: \"%s\" is handed to the browser, not run; use "
                      "-browser\n",
                      executable, name);
    if (!UPD_IsInstallerName(name))
        return Refuse("installer for %s: \"%s\" names a file of the game\n", executable, name);
    return 1;
}

static int IsRegularFile(const char *path)
{
    std::error_code error;
    return fs::is_regular_file(fs::path(path), error) ? 1 : 0;
}

/* Every file the release must hold is there. Names each one that is not. */
static int CheckRelease(const PublishRequest *request)
{
    int complete = 1;
    char path[PUBLISH_PATH_CAPACITY];
    std::error_code error;
    if (!fs::is_directory(fs::path(request->releaseDir), error))
        return Refuse("release folder %s does not exist\n", request->releaseDir);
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
        if (!IsRegularFile(path)) complete = Refuse("installer %s is missing\n", path);
        UPD_FormatString(path, sizeof path, "%s/%s.minisig", request->releaseDir, installer);
        if (!IsRegularFile(path)) complete = Refuse("installer signature %s is missing\n", path);
    }
    return complete;
}

/* Reads the base64 key line of a minisign.pub (the line after its comment). */
static int ReadPublicKey(const char *keyFile, char *keyLine, int capacity)
{
    FILE *file = fopen(keyFile, "rb");
    if (file == NULL) return Refuse("cannot read the public key %s\n", keyFile);
    char text[KEY_FILE_CAPACITY];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';

    const char *line = text;
    if (strncmp(line, "untrusted comment:", 18) == 0) {
        line = strchr(line, '\n');
        line = line != NULL ? line + 1 : "";
    }
    size_t lineLength = strcspn(line, "\r\n");
    if (lineLength == 0 || lineLength >= (size_t)capacity)
        return Refuse("%s holds no minisign public key\n", keyFile);
    memcpy(keyLine, line, lineLength);
    keyLine[lineLength] = '\0';
    return 1;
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

/* Copies an installer and its signature into the folder and checks the copies with the
 * updater's own verification, so nothing is published that players would refuse to run. */
static int PublishInstaller(const char *releaseDir, const char *folder, const char *name,
                            const char *keyLine, const char *keyFile)
{
    char source[PUBLISH_PATH_CAPACITY], target[PUBLISH_PATH_CAPACITY];
    unsigned char unused[UPD_DIGEST_SIZE];
    UPD_FormatString(source, sizeof source, "%s/%s.minisig", releaseDir, name);
    std::error_code error;
    uintmax_t size = fs::file_size(fs::path(source), error);
    if (error) return Refuse("cannot read %s\n", source);
    if (size > SIGNATURE_TEXT_LIMIT)
        return Refuse("%s is larger than the 1023 bytes the updater accepts (shorten its "
                      "trusted comment)\n",
                      source);
    UPD_FormatString(target, sizeof target, "%s/%s.minisig", folder, name);
    if (!DigestAndWrite(source, SINK_COPY, target, NULL, unused)) return 0;

    char signature[SIGNATURE_TEXT_LIMIT + 1];
    FILE *file = fopen(target, "rb");
    if (file == NULL) return Refuse("cannot read %s\n", target);
    size_t length = fread(signature, 1, SIGNATURE_TEXT_LIMIT, file);
    signature[length] = '\0';
    fclose(file);

    UPD_FormatString(source, sizeof source, "%s/%s", releaseDir, name);
    UPD_FormatString(target, sizeof target, "%s/%s", folder, name);
    if (!DigestAndWrite(source, SINK_COPY, target, NULL, unused)) return 0;
    file = fopen(target, "rb");
    if (file == NULL) return Refuse("cannot read %s\n", target);
    char reason[UPD_REASON_CAPACITY];
    int valid = UPD_VerifySignature(file, signature, keyLine, reason, sizeof reason);
    fclose(file);
    if (!valid)
        return Refuse("installer %s does not verify against %s (%s)\n", source, keyFile,
                      reason);
    /* The updater runs an installer only when its signature names the file it is served as. */
    if (!UPD_SignatureNamesFile(signature, name))
        return Refuse("installer %s is signed for another file: its trusted comment must carry "
                      "\"file:%s\" (minisign's default comment)\n",
                      source, name);
    UPD_Print("%-*s %s, signature verified\n", LISTING_WIDTH, name, source);
    return 1;
}

/* Publishes one catalogue record: its signature text, and its payload or name text. */
static int PublishRecord(const PublishRequest *request, int index, const char *folder)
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
    UPD_FormatString(target, sizeof target, "%s/%s", folder, item->downloadName);

    unsigned char digest[UPD_DIGEST_SIZE];
    if (!DigestAndWrite(source, sink, target, fileName, digest)) return 0;
    char hex[2 * UPD_DIGEST_SIZE + 1];
    for (int i = 0; i < UPD_DIGEST_SIZE; i++)
        UPD_FormatString(hex + 2 * i, 3, "%02x", digest[i]);

    char text[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(text, sizeof text, "%s  %s\n", hex, fileName);
    UPD_FormatString(target, sizeof target, "%s/%s", folder, item->signatureFile);
    if (!WriteTextFile(target, text)) return 0;
    UPD_Print("%-*s %s  %s\n", LISTING_WIDTH, item->signatureFile, hex, fileName);

    if (sink != SINK_NONE) {
        UPD_Print("%-*s %s%s\n", LISTING_WIDTH, item->downloadName, source,
                  sink == SINK_ZIP ? ", deflated" : "");
        return 1;
    }
    /* Executables: the name text says what the updater downloads instead. */
    const char *download = request->installers[index];
    if (download == NULL) download = UPD_SELF_NAME; /* -browser */
    char nameText[PUBLISH_PATH_CAPACITY];
    UPD_StripExtension(item->signatureFile, nameText);
    UPD_FormatString(nameText + strlen(nameText), (int)(sizeof nameText - strlen(nameText)),
                     ".txt");
    UPD_FormatString(target, sizeof target, "%s/%s", folder, nameText);
    UPD_FormatString(text, sizeof text, "%s\n", download);
    if (!WriteTextFile(target, text)) return 0;
    UPD_Print("%-*s %s\n", LISTING_WIDTH, nameText, download);
    return 1;
}

/* Writes the whole served folder into folder. 1 when every file is complete. */
static int WriteServerFolder(const PublishRequest *request, const char *keyLine,
                             const char *folder)
{
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        if (!PublishRecord(request, i, folder)) return 0;
    }
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const char *name = request->installers[i];
        if (name == NULL) continue;
        int earlier = 0; /* both executables may share one installer */
        for (int j = 0; j < i; j++)
            if (request->installers[j] != NULL && strcmp(request->installers[j], name) == 0)
                earlier = 1;
        if (earlier) continue;
        if (!PublishInstaller(request->releaseDir, folder, name, keyLine, request->keyFile))
            return 0;
    }
    char marker[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(marker, sizeof marker, "%s/%s", folder, kMarkerName);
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

int main(int argc, char **argv)
{
    PublishRequest request;
    memset(&request, 0, sizeof request);
    if (!ParseArguments(argc, argv, &request)) return 1;
    if (request.help) {
        UPD_Print("%s", kHelpText);
        return 0;
    }

    OutputPlan plan;
    memset(&plan, 0, sizeof plan);
    char keyLine[KEY_LINE_CAPACITY];
    if (!CheckRelease(&request) || !ReadPublicKey(request.keyFile, keyLine, sizeof keyLine) ||
        !PlanOutput(request.outDir, &plan))
        return 1;

    if (!CreateSiblingFolder(plan.outDir, "publishing", plan.tempDir, sizeof plan.tempDir))
        return 1;
    if (!WriteServerFolder(&request, keyLine, plan.tempDir) || !MoveIntoPlace(&plan)) {
        RemoveTree(plan.tempDir);
        UPD_Print("Nothing was published.\n");
        return 1;
    }
    UPD_Print("Published into %s\n", plan.outDir);
    return 0;
}
