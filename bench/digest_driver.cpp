// digest_driver.cpp: runs the updater's local file digests on given paths and prints them as
// md5sum and sha256sum do, so bench/bench.py can time them against those tools on the same
// files: MD5 of one file, or SHA-256 of several on two threads (-sha256) or one (-sha256-one).
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "catalogue/digest.h"

enum { MOST_FILES = 64 };

static void PrintSha256(const unsigned char *sha256, const char *path)
{
    for (int i = 0; i < 32; i++) printf("%02x", sha256[i]);
    printf("  %s\n", path);
}

int main(int argc, char **argv)
{
    /* Timed: every byte is read, as under -verify, whatever digests earlier runs kept in the
     * current folder's digest cache. */
    upd_options.verify = 1;
    int sha256 = argc >= 3 && strcmp(argv[1], "-sha256") == 0;
    int sha256One = argc >= 3 && strcmp(argv[1], "-sha256-one") == 0;
    if (!(sha256 || sha256One) && argc != 2) {
        fprintf(stderr, "usage: bench_digest FILE | -sha256 FILE... | -sha256-one FILE...\n");
        return 2;
    }
    if (sha256 || sha256One) {
        const char *const *paths = (const char *const *)argv + 2;
        int count = argc - 2 < MOST_FILES ? argc - 2 : MOST_FILES;
        static unsigned char digests[MOST_FILES][32];
        static int read[MOST_FILES];
        if (sha256) {
            /* The sizes the updater takes from the manifest; here from the files. */
            static long long sizes[MOST_FILES];
            for (int i = 0; i < count; i++) {
                struct stat info;
                sizes[i] = stat(paths[i], &info) == 0 ? (long long)info.st_size : 0;
            }
            UPD_Sha256Files(paths, sizes, count, digests, read);
        } else {
            for (int i = 0; i < count; i++) read[i] = UPD_Sha256File(paths[i], digests[i]);
        }
        for (int i = 0; i < count; i++) {
            if (!read[i]) {
                fprintf(stderr, "bench_digest: cannot read %s\n", paths[i]);
                return 1;
            }
            PrintSha256(digests[i], paths[i]);
        }
        return 0;
    }
    UpdateItem item = {};
    item.name = argv[1];
    item.localPath = argv[1];
    if (!UPD_DigestLocalFile(&item)) {
        fprintf(stderr, "bench_digest: cannot open %s\n", argv[1]);
        return 1;
    }
    for (int i = 0; i < UPD_DIGEST_SIZE; i++) printf("%02x", item.localDigest[i]);
    printf("  %s\n", argv[1]);
    return 0;
}
