// Fuzzes extraction: arbitrary bytes saved as data/pak6.zip and unpacked into data/pak6.pak.
// The old package must survive every failure, and no temporary file may be left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "archive/zipfile.h"
#include "base/console.h"

// Each input starts from a known old package and an archive made of the fuzzer's bytes, runs one
// extraction and then inspects what is left on disk and in the table of open archives. Any broken
// promise ends in abort, which the fuzzer reports as a crash. The initializer must run first,
// because all paths are relative to the scratch folder it enters.
static const char kOld[] = "old package";

static void WriteFile(const char *path, const void *data, size_t size)
{
    FILE *file = fopen(path, "wb");
    if (file == NULL) abort();
    fwrite(data, 1, size, file);
    fclose(file);
}

// A file that cannot be opened reads as 0 bytes, so a lost package fails the caller's length
// check.
static size_t ReadFile(const char *path, char *buffer, size_t capacity)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL) return 0;
    size_t got = fread(buffer, 1, capacity, file);
    fclose(file);
    return got;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    upd_options.silent = 1;
    char folder[] = "/dev/shm/qv_fuzz_extract.XXXXXX"; // memory-backed: the target writes files
    if (mkdtemp(folder) == NULL || chdir(folder) != 0) abort();
    if (mkdir("data", 0755) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Written anew each time, since an earlier successful input may have replaced it.
    WriteFile("data/pak6.pak", kOld, sizeof kOld - 1);
    WriteFile("data/pak6.zip", data, size);
    int64_t result = FS_ExtractCompressedFile("data/pak6.pak", "data/pak6.zip", "pak6.pak");
    if (result < 0) {
        char buffer[64];
        size_t got = ReadFile("data/pak6.pak", buffer, sizeof buffer);
        if (got != sizeof kOld - 1 || memcmp(buffer, kOld, got) != 0) abort();
    }
    DIR *folder = opendir("data");
    for (struct dirent *entry; (entry = readdir(folder)) != NULL;)
        if (strstr(entry->d_name, ".qvtmp") != NULL) abort();
    closedir(folder);
    // Handles count from 1. Inputs share one process, so a slot left open would carry over into
    // later ones.
    for (int handle = 1; handle <= FS_MAX_OPEN; handle++)
        if (FS_GetZipByHandlep(handle)->reader != NULL) abort(); // every slot freed
    return 0;
}
