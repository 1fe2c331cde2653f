// verify_driver.cpp: checks one installer against its minisign signature with the updater's
// own UPD_VerifySignature, so that bench/bench.py can sample its private memory meanwhile.
#include <stdio.h>
#include <stdlib.h>

#include "transfer/verify.h"

// The whole of a small text file, or NULL.
static char *ReadText(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL) return NULL;
    static char text[4096];
    size_t got = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[got] = '\0';
    return text;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_verify FILE SIGNATURE_FILE PUBLIC_KEY_LINE\n");
        return 2;
    }
    const char *signature = ReadText(argv[2]);
    FILE *file = fopen(argv[1], "rb");
    if (signature == NULL || file == NULL) {
        fprintf(stderr, "bench_verify: cannot read %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    char reason[UPD_REASON_CAPACITY] = "";
    int valid = UPD_VerifySignature(file, signature, argv[3], reason, sizeof reason);
    fclose(file);
    if (!valid) fprintf(stderr, "bench_verify: %s\n", reason);
    return valid ? 0 : 1;
}
