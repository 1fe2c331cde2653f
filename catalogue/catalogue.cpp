/* catalogue.cpp: the table of maintained files and the rules for the names in it.
 * The order matters: executables first, so a missing one stops the run before any pak. */
#include "catalogue/catalogue.h"

#include <string.h>

const char UPD_SELF_NAME[] = "qv_upd.exe";

UpdateItem UpdateCatalogue[UPD_CATALOGUE_RECORDS] = {
    {UPD_SELF_NAME, "qv_upd.md5", "", UPD_SELF_NAME, {0}, "", "Quorvalin v1.3 Auto-Updater"},
    {"quorvalin.exe", "qv_win32.md5", "", "quorvalin.exe", {0}, "", "Quorvalin v1.3 Binary"},
    {"pak4.pak", "pak4.md5", "pak4.pak", "data/pak4.pak", {0}, "",
     "Widescreen HUD, Script Fixes, etc."},
    {"pak6.pak", "pak6.md5", "pak6.zip", "data/pak6.pak", {0}, "", "Map Updates (Recommended)"},
    {"pak5.pak", "pak5.md5", "pak5.zip", "data/pak5.pak", {0}, "", "32-bit Textures (Optional)"},
    {NULL, NULL, "", NULL, {0}, "", NULL},
};

int UPD_NamesExecutable(const char *text)
{
    return strstr(text, ".exe") != NULL || strstr(text, ".EXE") != NULL;
}

int UPD_IsBareFileName(const char *name)
{
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
        if (*p == '/' || *p == '\\' || *p == ':' || *p < 0x20 || *p == 0x7f) return 0;
    }
    return 1;
}

void UPD_StripExtension(const char *source, char *target)
{
    size_t i = 0;
    for (; source[i] != '\0' && source[i] != '.'; i++) target[i] = source[i];
    target[i] = '\0';
}
