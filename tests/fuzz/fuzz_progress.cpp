// Fuzzes the progress meter with arbitrary amounts from the library: no overflow, no
// undefined conversion, whatever the byte counts and totals.
#include <stdint.h>
#include <string.h>

#include "base/console.h"
#include "transfer/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    upd_options.silent = 1;
    CURL_HTTP_ResetProgress();
    double pair[2];
    for (size_t at = 0; at + sizeof pair <= size; at += sizeof pair) {
        memcpy(pair, data + at, sizeof pair);
        CURL_HTTP_ProgressCallback(NULL, pair[0], pair[1], 0, 0);
        int percent = CURL_HTTP_ProgressPercent();
        if (percent < 0 || percent > 100) __builtin_trap();
    }
    CURL_HTTP_PrintFinalProgress();
    return 0;
}
