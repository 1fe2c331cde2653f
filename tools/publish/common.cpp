/* common.cpp: small helpers every part of qv_publish uses: the refusal line, file names,
 * small files, and the entries of a file's plan. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include "base/console.h"
#include "platform/platform.h"
#include "tools/publish/publish.h"

namespace fs = std::filesystem;

// Returns 0 in every case, so a caller can refuse and fail in one return statement; one whose
// failure is 1 negates it. The format brings its own line end.
int PUB_Refuse(const char *format, ...)
{
    char text[PUBLISH_PATH_CAPACITY * 3];
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument, so a percent sign in a path is not read as a
    // format.
    UPD_Print("Error: %s", text);
    return 0;
}

const char *PUB_FileNamePart(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

int PUB_RecordIsExecutable(const UpdateItem *item) { return UPD_IsExecutableKind(item->kind); }

// A file longer than capacity - 1 bytes is cut and still gives 1. ReadFolderManifest therefore
// passes UPD_MANIFEST_LIMIT + 2: an oversized text arrives with limit + 1 characters and fails its
// length check.
int PUB_ReadSmallFile(const char *path, char *text, int capacity)
{
    FILE *file = UPD_OpenFile(path, "rb");
    if (file == NULL) return 0;
    size_t length = fread(text, 1, (size_t)capacity - 1, file);
    int ok = !ferror(file);
    fclose(file);
    text[length] = '\0';
    return ok;
}

fs::path PUB_Path(const char *utf8) { return fs::u8path(utf8); }

std::string PUB_PathText(const fs::path &path) { return path.u8string(); }

int PUB_IsRegularFile(const char *path)
{
    std::error_code error;
    // With the error code given, a missing or unreachable path yields 0 instead of an exception.
    return fs::is_regular_file(PUB_Path(path), error) ? 1 : 0;
}

// The caller must leave room in entries: count is not checked here.
FolderEntry *PUB_AddEntry(FilePlan *plan, EntryKind kind, const char *name)
{
    FolderEntry *entry = &plan->entries[plan->count++];
    memset(entry, 0, sizeof *entry);
    entry->kind = kind;
    UPD_FormatString(entry->name, sizeof entry->name, "%s", name);
    return entry;
}

int PUB_MakeScratchFolder(const char *word, char *path, int capacity)
{
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    // Without a temporary folder, the scratch folder goes into the current one.
    if (error) temp = fs::path(".");
    char base[PUBLISH_PATH_CAPACITY];
    UPD_FormatString(base, sizeof base, "%s/qv_publish-%s", PUB_PathText(temp).c_str(), word);
    return PUB_CreateSiblingFolder(base, "scratch", path, capacity);
}
