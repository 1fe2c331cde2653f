// Fuzzes the comparison of a local digest with a signature text: the verdict must be
// "current" exactly when the text's first 32 characters are the digest in either case.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "run/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < UPD_DIGEST_SIZE + 1) return 0;
    upd_options.silent = 1;
    upd_options.force = data[0] & 1;
    UpdateItem item = {};
    memcpy(item.localDigest, data + 1, UPD_DIGEST_SIZE);
    size_t textLength = size - 1 - UPD_DIGEST_SIZE;
    if (textLength > sizeof item.signature - 1) textLength = sizeof item.signature - 1;
    memcpy(item.signature, data + 1 + UPD_DIGEST_SIZE, textLength);
    item.signature[32] = '\0'; // as the fetch leaves it

    char digits[33];
    for (int i = 0; i < UPD_DIGEST_SIZE; i++) snprintf(digits + 2 * i, 3, "%02x", item.localDigest[i]);
    int expected = item.signature[0] == '\0' ||
                   (!upd_options.force && strcasecmp(digits, item.signature) == 0);
    if (UPD_CompareSignature(&item) != expected) abort();
    return 0;
}
