/* tempname.cpp: the temporary file name of a download and the private folder name, shared by
 * the platform files, which keep only the system calls that create and remove them. */
#include "platform/tempname.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include "base/console.h"

// Builds and takes apart names by string work alone, keeping no state between calls.
// UPD_FormatTempName writes the name that UPD_ParseTempName reads back when the target's file name
// is known, while UPD_TempNameBase recovers that file name from the name itself. The format
// string, the scan pattern and kSuffix must therefore change together.
int UPD_FormatTempName(char *tempPath, int capacity, const char *target, long pid,
                       unsigned serial)
{
    assert(capacity >= 1);
    int written = snprintf(tempPath, (size_t)capacity, "%s.%ld-%u.qvtmp", target, pid, serial);
    // snprintf returns the length it needed, so a result equal to capacity already means a cut
    // name.
    if (written < 0 || written >= capacity) {
        tempPath[0] = '\0';
        return 0;
    }
    return 1;
}

const char *UPD_SplitTempTarget(const char *target, const char *separators, char *folder,
                                int capacity)
{
    const char *slash = NULL;
    for (const char *c = target; *c != '\0'; c++)
        if (strchr(separators, *c) != NULL) slash = c;
    if (slash == NULL) UPD_FormatString(folder, capacity, ".");
    else if (slash == target) UPD_FormatString(folder, capacity, "/");
    else UPD_FormatString(folder, capacity, "%.*s", (int)(slash - target), target);
    return slash != NULL ? slash + 1 : target;
}

int UPD_ParseTempName(const char *name, const char *base, long self, long *pid)
{
    size_t baseLength = strlen(base);
    if (strncmp(name, base, baseLength) != 0 || name[baseLength] != '.') return 0;
    long found = 0;
    unsigned serial = 0;
    int used = 0;
    // The 2 leaves out %n, which is set only once ".qvtmp" has matched; otherwise used stays 0 and
    // the next test meets the dot, not the end.
    if (sscanf(name + baseLength, ".%ld-%u.qvtmp%n", &found, &serial, &used) != 2 ||
        name[baseLength + (size_t)used] != '\0' || found <= 0 || found == self)
        return 0;
    *pid = found;
    return 1;
}

int UPD_NamesPrivateFolder(const char *folder)
{
    const char *name = folder;
    // A trailing separator leaves name empty, which gives 0.
    for (const char *p = folder; *p != '\0'; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    return strncmp(name, UPD_PRIVATE_FOLDER_PREFIX, strlen(UPD_PRIVATE_FOLDER_PREFIX)) == 0;
}

int UPD_TempNameBase(const char *name, char *base, int capacity)
{
    static const char kSuffix[] = ".qvtmp";
    size_t length = strlen(name), suffix = sizeof kSuffix - 1;
    if (length <= suffix || strcmp(name + length - suffix, kSuffix) != 0) return 0;
    /* NAME ends at the dot before "PID-N.qvtmp". */
    size_t dot = length - suffix;
    while (dot > 0 && name[dot - 1] != '.') dot--;
    // For "a.zip.12-3.qvtmp" dot stops at 6 and 5 bytes are copied; below 2, NAME would be empty
    // or its dot absent.
    if (dot < 2 || (int)(dot - 1) >= capacity) return 0;
    UPD_FormatString(base, capacity, "%.*s", (int)(dot - 1), name);
    return 1;
}
