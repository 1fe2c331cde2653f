/* catalogue.h: the built-in table of the five files the updater maintains, and the small
 * text rules that decide what a name means (executable, bare file name, stem). */
#ifndef QV_CATALOGUE_H
#define QV_CATALOGUE_H

enum {
    UPD_DOWNLOAD_NAME_CAPACITY = 64, /* downloadName: at most 63 characters */
    UPD_SIGNATURE_CAPACITY = 1024,   /* signature: the fetched text, cut after 32 */
    UPD_DIGEST_SIZE = 16,
    UPD_CATALOGUE_RECORDS = 6        /* five named records and the end marker */
};

/* What a maintained file is, said once in the table and carried from there. */
enum ItemKind {
    ITEM_NONE = 0,           /* the end marker */
    ITEM_SELF = 1,           /* the updater itself: a new one is handed to the browser */
    ITEM_EXECUTABLE = 2,     /* the game: updated by a signed installer the server names */
    ITEM_PACKAGE = 3,        /* a package in data/, served as it is */
    ITEM_ZIPPED_PACKAGE = 4  /* a package in data/, served zipped and unpacked */
};

/* 1 for the two executables' kinds (their download name comes from the server). */
int UPD_IsExecutableKind(ItemKind kind);

/* One maintained file and the working buffers of its check. */
struct UpdateItem {
    const char *name;          /* shown as "%s: "; NULL ends the table */
    ItemKind kind;             /* what the file is */
    const char *signatureFile; /* signature text on the server; its stem names the .txt */
    char downloadName[UPD_DOWNLOAD_NAME_CAPACITY]; /* payload on the server; "" = none */
    const char *localPath;     /* local copy, relative to the game's root */
    unsigned char localDigest[UPD_DIGEST_SIZE]; /* valid only when the copy was read */
    char signature[UPD_SIGNATURE_CAPACITY];     /* fetched text, cut after 32; "" = none */
    const char *description;   /* shown before the prompt; NULL or "" = no line */
};

extern UpdateItem UpdateCatalogue[UPD_CATALOGUE_RECORDS];

/* The updater's own file name: record 0's name and path, and the download target that is
 * handed to the browser instead of being downloaded. */
extern const char UPD_SELF_NAME[];

/* The catalogue index of the record named name exactly ("pak4.pak"), or -1 (also for NULL). */
int UPD_RecordIndex(const char *name);

/* 1 when text contains ".exe" or ".EXE" (those two spellings only), else 0. */
int UPD_NamesExecutable(const char *text);

/* 1 when name is a bare file name: not empty, only letters, digits and "._+-", and neither
 * "." nor "..". A name from the server must pass this before it becomes a path. */
int UPD_IsBareFileName(const char *name);

/* 1 when name is the file name of a catalogue record ("quorvalin.exe", "pak4.pak"...) as
 * Windows would open it: in any case, with any trailing dots and spaces. */
int UPD_NamesCatalogueFile(const char *name);

/* 1 when name may be downloaded and run as an installer: a bare file name of at most 63
 * bytes that contains ".exe" in any case and names no catalogue file. */
int UPD_IsInstallerName(const char *name);

/* Copies source into target up to, not including, its first "." and terminates it; the two
 * may be the same buffer. target must hold strlen(source) + 1 bytes. */
void UPD_StripExtension(const char *source, char *target);

#endif
