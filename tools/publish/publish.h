/* publish.h: what the parts of qv_publish share: the request read from the command line, the
 * plan of each served file that the release checks build, and the helpers every part uses. */
#ifndef QV_PUBLISH_H
#define QV_PUBLISH_H

#include <filesystem>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/manifest.h"
#include "catalogue/sigtext.h"
#include "transfer/verify.h"

enum {
    PUBLISH_PATH_CAPACITY = 4096,
    KEY_LINE_CAPACITY = 512, /* a public key's base64 line */
    /* The updater takes a fetched text only when it arrives in a piece below 1024 bytes;
     * a longer ".minisig" stops every player's run. */
    SIGNATURE_TEXT_LIMIT = 1023,
    /* Width of the first column of the listing printed while publishing. */
    LISTING_WIDTH = 20,
    /* -previous folders one run takes; far more than the patch lines a text has room for. */
    PREVIOUS_CAPACITY = 64,
    /* Entries of one plan: a record's signature text and payload, a patch or note per
     * -previous folder, and its name text and the updater handed to the browser. */
    PLAN_CAPACITY = PREVIOUS_CAPACITY + 4,
    /* -expires: days a release manifest stays valid. */
    EXPIRES_DAYS_DEFAULT = 90,
    EXPIRES_DAYS_MAX = 3650,
    /* A minisign signature text as qv_publish writes it (far below the updater's 1023). */
    SIGNATURE_WRITTEN_CAPACITY = 512,
    /* Bytes of a password, as minisign takes it. */
    PASSWORD_CAPACITY = 1024
};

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
    const char *secretFile; /* -secret: the minisign secret key that signs the release
                               manifest; NULL = no manifest is written */
    int passwordFd;         /* -password-fd: the descriptor the key's password is read from;
                               -1 = the terminal */
    long long number;       /* -number: the manifest's release number; 0 = one above the
                               release of -out's manifest, or 1 */
    int expiresDays;        /* -expires: days the manifest stays valid; 0 = not given (90) */
    int renew;              /* -renew: 1 = re-sign -out's manifest as the next release */
    /* -mirror: other hosts' /QV13/ folders, written into the manifest in this order, each
     * ending in "/"; mirrorCount 0 = none */
    char mirrors[UPD_MIRROR_CAPACITY][UPD_MIRROR_URL_CAPACITY];
    int mirrorCount;
};

/* A secret key read from a minisign key file, its password undone. */
struct SecretKey {
    unsigned char keyId[8];                /* as the key's public half and signatures name it */
    unsigned char secret[64];              /* libsodium's Ed25519 secret key: seed, public key */
    char publicLine[KEY_LINE_CAPACITY];    /* the public half's base64 line */
    char id[UPD_KEY_ID_CAPACITY];          /* the key id as minisign shows it */
};

/* The two digests and the size of a file, taken in one read. */
struct FileDigests {
    unsigned char md5[UPD_DIGEST_SIZE];
    unsigned char sha256[UPD_SHA256_SIZE];
    long long size; /* bytes read */
};

/* Where planning puts the files it must make to know what is served (archives, patches). */
struct Workshop {
    const char *folder; /* NULL = make none: a patch's size is reckoned at its largest */
    int copies;         /* 1 = a released file served as it is is copied into folder too, in
                           the one read that digests it */
};

enum EntryKind {
    ENTRY_TEXT = 0,    /* a small text, held whole */
    ENTRY_PAYLOAD = 1, /* a file, whose bytes are those of path */
    ENTRY_NOTE = 2     /* a line of the listing only: no file */
};

/* One file of the served folder, or a note about one, as the release gives it. */
struct FolderEntry {
    EntryKind kind;
    char name[PUBLISH_PATH_CAPACITY];    /* the served name; "" for a note */
    char listing[PUBLISH_PATH_CAPACITY]; /* what the listing says of it */
    char text[SIGNATURE_TEXT_LIMIT + 1]; /* ENTRY_TEXT: the served text */
    /* ENTRY_PAYLOAD: the file with its bytes ("" when a dry run made none); ENTRY_TEXT: the
     * release file it is copied from ("" = written from text) */
    char path[PUBLISH_PATH_CAPACITY];
    int inFolder; /* ENTRY_PAYLOAD: 1 when planning made it in the workshop folder already */
    /* ENTRY_PAYLOAD: what the release manifest states of it; 0 = nothing (no workshop folder
     * made it, so neither its size nor its SHA-256 is known) */
    int servedKind;                        /* a ServedKind, or 0 */
    long long size;                        /* bytes */
    unsigned char sha256[UPD_SHA256_SIZE];
    unsigned char from[UPD_SHA256_SIZE];   /* SERVED_PATCH: the package it applies to */
};

/* The entries of one catalogue record or one installer, in the order they are listed. */
struct FilePlan {
    FolderEntry entries[PLAN_CAPACITY];
    int count;
    int record;                            /* catalogue index; -1 = an installer's plan */
    long long fileSize;                    /* record plans: bytes of the released file */
    unsigned char fileSha256[UPD_SHA256_SIZE]; /* record plans: its SHA-256 */
};

/* What is done with each plan: written, listed or compared. 1 = go on, 0 = stop the run. */
typedef int (*PlanHandler)(const FilePlan *plan, void *context);

/* The out folder without trailing separators, and the paths derived from it. */
struct OutputPlan {
    char outDir[PUBLISH_PATH_CAPACITY];  /* where the served folder ends up */
    char tempDir[PUBLISH_PATH_CAPACITY]; /* beside outDir while it is written; "" = none */
    int replacing;                       /* 1 when outDir is an earlier qv_publish folder */
};

/* Where the bytes of a released file go while they are digested. */
enum SinkKind { SINK_NONE = 0, SINK_COPY = 1, SINK_ZIP = 2 };

/* ---- common.cpp: helpers of every part ---- */

/* Prints an "Error: " line made from format and its arguments. Returns 0, the result of
 * every failed check. */
int PUB_Refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The part of path after its last "/". */
const char *PUB_FileNamePart(const char *path);

/* 1 when the catalogue record is an executable (its new version comes by an installer). */
int PUB_RecordIsExecutable(const UpdateItem *item);

/* Reads a whole small file into text (capacity bytes, terminated). 1 when it could. */
int PUB_ReadSmallFile(const char *path, char *text, int capacity);

/* 1 when path is a regular file (through links). */
int PUB_IsRegularFile(const char *path);

/* A path of the file system from its UTF-8 text, and back: paths are UTF-8 throughout, and
 * a std::filesystem::path made from a plain char text would read it in the ANSI code page on
 * Windows, which cannot spell every folder name. */
std::filesystem::path PUB_Path(const char *utf8);
std::string PUB_PathText(const std::filesystem::path &path);

/* Appends an entry of kind named name (may be "") to plan and returns it, zeroed otherwise. */
FolderEntry *PUB_AddEntry(FilePlan *plan, EntryKind kind, const char *name);

/* Creates a new folder "qv_publish-WORD.scratch-N" in the system's temporary folder, for
 * files made only to be measured. 1 with its path in path. */
int PUB_MakeScratchFolder(const char *word, char *path, int capacity);

/* ---- options.cpp: the command line and the publisher's key ---- */

/* The text -help prints. */
extern const char PUB_HELP_TEXT[];

/* Fills request (zeroed by the caller) from the command line. 1 when it is complete and
 * consistent (or asks for -help); 0 after an "Error: " line. */
int PUB_ParseArguments(int argc, char **argv, PublishRequest *request);

/* Settles the key the installers' signatures must verify against into keyLine (capacity
 * bytes): -key's line (keyFile), which must be one this build trusts, or else the build's
 * own keys (keyFile NULL). 0 after an "Error: " line. */
int PUB_ResolveKey(const char *keyFile, char *keyLine, int capacity);

/* ---- release.cpp: the checks of the release, and the plans made from it ---- */

/* Every file the release must hold is there, every installer is one the updater will
 * accept and run under keyLine, and every -previous folder is a release. Names each problem;
 * 1 when there is none. */
int PUB_CheckRelease(const PublishRequest *request, const char *keyLine);

/* Plans the served folder from the checked release: each catalogue record, then each
 * installer once, handing every plan to handle in turn. Files planning must make go into
 * workshop. With manifest (not NULL; workshop->folder then not NULL either) every file line
 * and serve line of the plans is added to it (its release and expiry left as they were). 1
 * when every plan was made and handled. */
int PUB_PlanFolder(const PublishRequest *request, const Workshop *workshop,
                   ReleaseManifest *manifest, PlanHandler handle, void *context);

/* ---- patches.cpp ---- */

/* Plans the patches of one package (item, released at newPath with digest newDigest and
 * served as payloadPath) from each -previous release, newest first: each is made in the
 * workshop, verified by applying it, and appended to plan with its offer in offers while the
 * signature text has room for it; the packages it is not made from get a note. Sets
 * *offerCount. 0 on a failure that stops the run. */
int PUB_PlanPatches(const PublishRequest *request, const UpdateItem *item, const char *newPath,
                    const unsigned char *newDigest, const char *payloadPath,
                    const Workshop *workshop, FilePlan *plan, PatchOffer *offers,
                    int *offerCount);

/* ---- writer.cpp: the served folder on disk ---- */

/* Reads source once: digests it (MD5 and SHA-256, and counts its bytes) into digests and
 * copies it into target as it is (SINK_COPY), or as the single deflated entry entryName of a
 * new zip archive target (SINK_ZIP). */
int PUB_DigestAndWrite(const char *source, SinkKind sink, const char *target,
                       const char *entryName, FileDigests *digests);

/* Writes text into a new file at path; checks that every byte reached it. 0 after an
 * "Error: " line. */
int PUB_WriteTextFile(const char *path, const char *text);

/* Fills plan from -out: without trailing separators; refuses a folder this tool did not
 * write. 0 after an "Error: " line. */
int PUB_PlanOutput(const char *outDir, OutputPlan *plan);

/* Creates a new folder "<base>.<word>-N" beside base. 1 with its path in path. */
int PUB_CreateSiblingFolder(const char *base, const char *word, char *path, int capacity);

/* Removes path and everything in it; nothing for "". */
void PUB_RemoveTree(const char *path);

/* A PlanHandler: lists each entry of plan. */
int PUB_ListPlan(const FilePlan *plan, void *unused);

/* A PlanHandler: writes each file of plan into the folder context (a path), listing it. */
int PUB_WritePlan(const FilePlan *plan, void *folder);

/* Ends a written folder: leaves the marker that lets a later run replace it, and puts it at
 * plan->outDir. An earlier qv_publish folder there is moved aside first and removed
 * afterwards, so readers find the old folder or the new one. */
int PUB_FinishFolder(OutputPlan *plan);

/* Puts every file manifest serves but the updater handed to the browser, written into folder
 * under its plain name, also at folder/by-hash/<its SHA-256> (an installer's signature at
 * by-hash/<SHA-256>.minisig), where a cache may keep it for good: a hard link, or a copy
 * where no link can be made. The by-hash files of previous (an earlier
 * qv_publish folder; NULL = none) are kept in folder the same way, for the players still in
 * the middle of its update. Lists what it did. 0 after an "Error: " line. */
int PUB_WriteByHash(const ReleaseManifest *manifest, const char *folder, const char *previous);

/* ---- servercheck.cpp ---- */

/* Compares the server folder at request->checkUrl with the release, one line per file, and
 * its release manifest, when it serves one, with the release's and keyLine (the keys whose
 * signature the updater takes). 0 when all is the same, else 1. */
int PUB_CheckServer(const PublishRequest *request, const char *keyLine);

/* ---- sign.cpp: the publisher's secret key and the minisign signature ---- */

/* Reads the minisign secret key file path (minisign -G's format); an encrypted one (scrypt)
 * is opened with its password, read from descriptor passwordFd (one line; its line feed is
 * not part of it) or, for -1, from the terminal without echo. The key must be one of
 * trustedKeys (comma-separated public key lines), which the updaters verify with. 0 after an
 * "Error: " line (key then wiped). */
int PUB_LoadSecretKey(const char *path, int passwordFd, const char *trustedKeys,
                      SecretKey *key);

/* Signs length bytes of text as "minisign -S" does in its prehashed form (Ed25519 over the
 * BLAKE2b-512 of the text), with the trusted comment "timestamp:T\tfile:fileName", and writes
 * the four-line signature text into signature (capacity bytes). 0 after an "Error: " line. */
int PUB_SignText(const SecretKey *key, const char *text, size_t length, const char *fileName,
                 long long timestamp, char *signature, int capacity);

/* Wipes key from memory. */
void PUB_ForgetSecretKey(SecretKey *key);

/* ---- manifest.cpp: the signed release manifest of a published folder ---- */

/* Settles the release number of the manifest to publish into output->outDir: -number, or one
 * above the release of the manifest already there, or 1; refuses a number not above it, and
 * publishing without -secret over a folder that serves a manifest. *number stays 0 without
 * -secret. 0 after an "Error: " line. */
int PUB_SettleRelease(const PublishRequest *request, const OutputPlan *output,
                      long long *number);

/* Completes manifest (release number, expiry from -expires), writes it into folder as
 * release.manifest with its signature by key beside it, verified against keyLine as the
 * updater verifies it, and lists both. 0 after an "Error: " line. */
int PUB_WriteSignedManifest(const PublishRequest *request, ReleaseManifest *manifest,
                            long long number, const SecretKey *key, const char *keyLine,
                            const char *folder);

/* As PUB_WriteSignedManifest into the scratch folder scratch, but shows the manifest's text
 * instead of listing the two files. */
int PUB_ShowSignedManifest(const PublishRequest *request, ReleaseManifest *manifest,
                           long long number, const SecretKey *key, const char *keyLine,
                           const char *scratch);

/* qv_publish -renew: re-signs the manifest in -out, whose signature must verify against
 * keyLine, as the next release with a new expiry; no other file there changes. 0 when done,
 * 1 after an "Error: " line. */
int PUB_RenewManifest(const PublishRequest *request, const char *keyLine);

#endif
