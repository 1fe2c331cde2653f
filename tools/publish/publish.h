/* publish.h: what the parts of qv_publish share: the request read from the command line, the
 * plan of each served file that the release checks build, and the helpers every part uses. */
#ifndef QV_PUBLISH_H
#define QV_PUBLISH_H

#include "catalogue/catalogue.h"
#include "catalogue/sigtext.h"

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
    PLAN_CAPACITY = PREVIOUS_CAPACITY + 4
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
};

/* The entries of one catalogue record or one installer, in the order they are listed. */
struct FilePlan {
    FolderEntry entries[PLAN_CAPACITY];
    int count;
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

/* Appends an entry of kind named name (may be "") to plan and returns it, zeroed otherwise. */
FolderEntry *PUB_AddEntry(FilePlan *plan, EntryKind kind, const char *name);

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
 * workshop. 1 when every plan was made and handled. */
int PUB_PlanFolder(const PublishRequest *request, const Workshop *workshop,
                   PlanHandler handle, void *context);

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

/* Reads source once: digests it and copies it into target as it is (SINK_COPY), or as the
 * single deflated entry entryName of a new zip archive target (SINK_ZIP). */
int PUB_DigestAndWrite(const char *source, SinkKind sink, const char *target,
                       const char *entryName, unsigned char digest[UPD_DIGEST_SIZE]);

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

/* ---- servercheck.cpp ---- */

/* Compares the server folder at request->checkUrl with the release, one line per file. 0
 * when all is the same, else 1. */
int PUB_CheckServer(const PublishRequest *request);

#endif
