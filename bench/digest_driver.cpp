// digest_driver.cpp: runs the updater's local file digest on one path and prints the digest
// as md5sum does, so bench/bench.py can time it against md5sum on the same file.
#include <stdio.h>

#include "catalogue/catalogue.h"
#include "catalogue/digest.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bench_digest FILE\n");
        return 2;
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
