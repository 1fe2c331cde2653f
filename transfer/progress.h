/* progress.h: the one-line progress meter of file downloads, rewritten about once a second. */
#ifndef QV_PROGRESS_H
#define QV_PROGRESS_H

#include <stdint.h>

/* Clears the counters at the start of every transfer; keeps the last shown rate. */
void CURL_HTTP_ResetProgress(void);

/* As CURL_HTTP_ResetProgress, for a transfer that continues a file of which base bytes are
 * already kept: the amounts and the percentage then count the whole file. */
void CURL_HTTP_ResetProgressAt(int64_t base);

/* The library's progress function (CURLOPT_PROGRESSFUNCTION): amounts in bytes, 0 total
 * meaning unknown. Always returns 0, so progress never aborts a transfer. */
int CURL_HTTP_ProgressCallback(void *clientData, double downloadTotal, double downloadNow,
                               double uploadTotal, double uploadNow);

/* Last computed percentage; 0 also means no final line is due. */
int CURL_HTTP_ProgressPercent(void);

/* Prints the final line (amount received shown as the total) and "\n". */
void CURL_HTTP_PrintFinalProgress(void);

#endif
