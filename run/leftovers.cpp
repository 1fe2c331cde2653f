/* leftovers.cpp: what earlier runs left in the game folder and its data folder, removed:
 * temporary files of runs that ended, patches, and partials of installers no longer offered. */
#include "run/leftovers.h"

#include <string.h>

#include "base/console.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"
#include "platform/platform.h"

/* The folders a run writes into: the game folder and its data folder. */
static const char *const kFolders[] = {".", "data"};

/* 1 when name ends in suffix. */
static int EndsWith(const char *name, const char *suffix)
{
    size_t length = strlen(name), suffixLength = strlen(suffix);
    return length > suffixLength && strcmp(name + length - suffixLength, suffix) == 0;
}

/* Removes a patch: no run keeps one past its own end (it is fetched, applied and removed). */
static void DropPatch(const char *name, void *context)
{
    if (!EndsWith(name, ".qvdelta")) return;
    char path[UPD_PATH_CAPACITY];
    UPD_FormatString(path, sizeof path, "%s/%s", (const char *)context, name);
    UPD_DeleteFile(path);
}

void UPD_SweepLeftovers(void)
{
    for (const char *folder : kFolders) {
        UPD_SweepStaleTemporaries(folder);
        UPD_ListFolder(folder, DropPatch, (void *)folder);
    }
}

/* Removes the partial of an installer in the game folder unless an executable record offers
 * that installer now, or a running updater holds it. */
static void DropUnofferedPartial(const char *name, void *context)
{
    (void)context;
    static const char kPartial[] = ".qvpart";
    if (!EndsWith(name, kPartial)) return;
    char installer[UPD_PATH_CAPACITY];
    UPD_FormatString(installer, sizeof installer, "%.*s", (int)(strlen(name) - strlen(kPartial)),
                     name);
    if (!UPD_IsInstallerName(installer)) return;
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++)
        if (UPD_IsExecutableKind(UpdateCatalogue[i].kind) &&
            strcmp(UpdateCatalogue[i].downloadName, installer) == 0)
            return;
    UPD_RemoveUnheldPartial(name);
}

void UPD_DropUnofferedInstallerPartials(void)
{
    /* Only when every executable record's offer is known: a record whose name text could not
     * be fetched may still offer what a partial holds. */
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++)
        if (UPD_IsExecutableKind(UpdateCatalogue[i].kind) &&
            UpdateCatalogue[i].downloadName[0] == '\0')
            return;
    UPD_ListFolder(".", DropUnofferedPartial, NULL);
}
