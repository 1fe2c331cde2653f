// extract_driver.cpp: runs the updater's zip extraction of one entry into a target file, so
// bench/bench.py can time it against unzip -p on the same archive.
#include <stdio.h>

#include "archive/zipfile.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_extract TARGET ARCHIVE ENTRY\n");
        return 2;
    }
    return FS_ExtractCompressedFile(argv[1], argv[2], argv[3]) < 0 ? 1 : 0;
}
