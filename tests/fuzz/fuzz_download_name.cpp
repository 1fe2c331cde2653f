// Fuzzes the handling of a download-name text from the server: whatever arrives, the name
// kept is empty or a bare file name that is a prefix of the text, ended before any separator.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "catalogue/catalogue.h"
#include "run/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char name[UPD_DOWNLOAD_NAME_CAPACITY] = {0};
    size_t kept = size < sizeof name - 1 ? size : sizeof name - 1; // the transfer keeps 63
    memcpy(name, data, kept);
    UPD_TrimDownloadName(name, sizeof name);

    size_t length = strlen(name);
    if (length == 0) {
        for (size_t i = 0; i < sizeof name; i++)
            if (name[i] != 0) abort(); // a refused name leaves nothing behind
        return 0;
    }
    if (!UPD_IsBareFileName(name)) abort();
    if (length > kept || memcmp(name, data, length) != 0) abort();
    if (strpbrk(name, " \r\n/\\:") != NULL) abort();
    return 0;
}
