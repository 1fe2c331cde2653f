/* catalogue.cpp: the table of maintained files and the rules for the names in it.
 * The order matters: executables first, so a missing one stops the run before any pak. */
#include "catalogue/catalogue.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

const char UPD_SELF_NAME[] = "qv_upd.exe";

UpdateItem UpdateCatalogue[UPD_CATALOGUE_RECORDS] = {
    {UPD_SELF_NAME, ITEM_SELF, "qv_upd.md5", "", UPD_SELF_NAME, {0}, "",
     "Quorvalin v1.3 Auto-Updater"},
    {"quorvalin.exe", ITEM_EXECUTABLE, "qv_win32.md5", "", "quorvalin.exe", {0}, "",
     "Quorvalin v1.3 Binary"},
    {"pak4.pak", ITEM_PACKAGE, "pak4.md5", "pak4.pak", "data/pak4.pak", {0}, "",
     "Widescreen HUD, Script Fixes, etc."},
    {"pak6.pak", ITEM_ZIPPED_PACKAGE, "pak6.md5", "pak6.zip", "data/pak6.pak", {0}, "",
     "Map Updates (Recommended)"},
    {"pak5.pak", ITEM_ZIPPED_PACKAGE, "pak5.md5", "pak5.zip", "data/pak5.pak", {0}, "",
     "32-bit Textures (Optional)"},
    {NULL, ITEM_NONE, NULL, "", NULL, {0}, "", NULL},
};

int UPD_IsExecutableKind(ItemKind kind) { return kind == ITEM_SELF || kind == ITEM_EXECUTABLE; }

int UPD_RecordIndex(const char *name)
{
    for (int i = 0; name != NULL && UpdateCatalogue[i].name != NULL; i++)
        if (strcmp(UpdateCatalogue[i].name, name) == 0) return i;
    return -1;
}

int UPD_NamesExecutable(const char *text)
{
    return strstr(text, ".exe") != NULL || strstr(text, ".EXE") != NULL;
}

int UPD_IsBareFileName(const char *name)
{
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    /* Plain characters only: nothing a file system or a terminal reads specially. */
    for (const char *p = name; *p != '\0'; p++) {
        char c = *p;
        int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
        if (!plain) return 0;
    }
    return 1;
}

int UPD_NamesCatalogueFile(const char *name)
{
    /* Windows ignores the case of a name and drops its trailing dots and spaces. */
    size_t length = strlen(name);
    while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) length--;
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        const char *file = UpdateCatalogue[i].name;
        if (strlen(file) == length && strncasecmp(file, name, length) == 0) return 1;
    }
    return 0;
}

int UPD_IsInstallerName(const char *name)
{
    if (!UPD_IsBareFileName(name) || strlen(name) > UPD_DOWNLOAD_NAME_CAPACITY - 1) return 0;
    int executable = 0;
    for (const char *p = name; *p != '\0' && !executable; p++)
        executable = strncasecmp(p, ".exe", 4) == 0;
    return executable && !UPD_NamesCatalogueFile(name);
}

void UPD_StripExtension(const char *source, char *target)
{
    size_t i = 0;
    for (; source[i] != '\0' && source[i] != '.'; i++) target[i] = source[i];
    target[i] = '\0';
}
