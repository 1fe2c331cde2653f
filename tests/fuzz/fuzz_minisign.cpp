// Fuzzes the minisign parsing and verification: arbitrary signature texts and key lines
// must be refused cleanly, never crash, and never verify against a file they did not sign.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transfer/verify.h"

// A real key pair's public line; no input here carries a signature made by it.
static const char kPublicKey[] = "RWSBq/x4NKcvMWRao3G4LdlEx64adZhQlxhbo6BVLLuIHXbeiBAKwK2S";
static const char kFile[] = "#!/bin/sh\necho installer\n";

// The signed file, as the updater meets it: a file with a descriptor, which the whole-file
// form maps. Made once; every check reads it whole whatever its position.
static FILE *SignedFile(void)
{
    static FILE *file = NULL;
    if (file == NULL) {
        file = tmpfile();
        if (file == NULL || fwrite(kFile, 1, sizeof kFile - 1, file) != sizeof kFile - 1 ||
            fflush(file) != 0)
            abort();
    }
    return file;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    // The first byte picks what the rest stands for: the signature text or the key line.
    int asKey = data[0] & 1;
    char *text = (char *)malloc(size);
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';

    char reason[UPD_REASON_CAPACITY];
    const char *signature = asKey ? "" : text;
    const char *key = asKey ? text : kPublicKey;
    if (UPD_VerifySignature(SignedFile(), signature, key, reason, sizeof reason) != 0) abort();
    free(text);
    return 0;
}
