/* main.cpp: qv_publish's run: the checks that need no heavy work first, then the folder
 * written, listed (-dry-run) or compared with a server (-check); and helpers of every part. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include "base/console.h"
#include "base/settings.h"
#include "tools/publish/publish.h"

namespace fs = std::filesystem;

int PUB_Refuse(const char *format, ...)
{
    char text[PUBLISH_PATH_CAPACITY * 3];
    va_list args;
    va_start(args, format);
    UPD_FormatStringV(text, sizeof text, format, args);
    va_end(args);
    UPD_Print("Error: %s", text);
    return 0;
}

const char *PUB_FileNamePart(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

int PUB_RecordIsExecutable(const UpdateItem *item) { return UPD_NamesExecutable(item->name); }

int PUB_ReadSmallFile(const char *path, char *text, int capacity)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL) return 0;
    size_t length = fread(text, 1, (size_t)capacity - 1, file);
    int ok = !ferror(file);
    fclose(file);
    text[length] = '\0';
    return ok;
}

int PUB_IsRegularFile(const char *path)
{
    std::error_code error;
    return fs::is_regular_file(fs::path(path), error) ? 1 : 0;
}

FolderEntry *PUB_AddEntry(FilePlan *plan, EntryKind kind, const char *name)
{
    FolderEntry *entry = &plan->entries[plan->count++];
    memset(entry, 0, sizeof *entry);
    entry->kind = kind;
    UPD_FormatString(entry->name, sizeof entry->name, "%s", name);
    return entry;
}

/* The address the updater hands to the browser for a new version of itself. */
static void PrintBrowserAddress(const PublishRequest *request)
{
    if (!request->browser) return;
    char address[UPD_ADDRESS_CAPACITY];
    UPD_ServerAddress(address, UPD_SELF_NAME);
    UPD_Print("An outdated updater hands the player's browser %s\n", address);
}

int main(int argc, char **argv)
{
    static PublishRequest request;
    if (!PUB_ParseArguments(argc, argv, &request)) return 1;
    if (request.help) {
        UPD_Print("%s", PUB_HELP_TEXT);
        return 0;
    }

    /* Everything that needs no heavy work first: the key, the release, the out folder. */
    char keyLine[KEY_LINE_CAPACITY];
    if (!PUB_ResolveKey(request.keyFile, keyLine, sizeof keyLine) ||
        !PUB_CheckRelease(&request, keyLine))
        return 1;
    if (request.checkUrl != NULL) return PUB_CheckServer(&request);

    static OutputPlan output;
    if (!PUB_PlanOutput(request.outDir, &output)) return 1;
    if (request.dryRun) {
        Workshop none = {NULL, 0};
        if (!PUB_PlanFolder(&request, &none, PUB_ListPlan, NULL)) return 1;
        PrintBrowserAddress(&request);
        UPD_Print("Dry run: nothing was written; without -dry-run this goes into %s\n",
                  output.outDir);
        return 0;
    }

    /* The folder is written beside -out and moved into place only when complete. */
    if (!PUB_CreateSiblingFolder(output.outDir, "publishing", output.tempDir,
                                 sizeof output.tempDir))
        return 1;
    Workshop workshop = {output.tempDir, 1};
    if (!PUB_PlanFolder(&request, &workshop, PUB_WritePlan, output.tempDir) ||
        !PUB_FinishFolder(&output)) {
        PUB_RemoveTree(output.tempDir);
        UPD_Print("Nothing was published.\n");
        return 1;
    }
    PrintBrowserAddress(&request);
    UPD_Print("Published into %s\n", output.outDir);
    return 0;
}
