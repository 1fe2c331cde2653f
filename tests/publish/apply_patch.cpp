// apply_patch.cpp: applies a patch that qv_publish made with the updater's own FS_ApplyPatch,
// for the publishing tests, which have no zstd of their own.
#include <stdio.h>

#include "archive/delta.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: qv_test_apply OLD PATCH OUT MD5\n");
        return 2;
    }
    char reason[FS_PATCH_REASON_CAPACITY];
    // As the updater applies it: the size of the result is not known beforehand.
    if (FS_ApplyPatch(argv[1], argv[2], argv[3], argv[4], -1, reason, sizeof reason) == 0)
        return 0;
    printf("%s\n", reason);
    return 1;
}
