/* progress.cpp: turns the library's cumulative byte counts into a rate line that ends in a
 * carriage return, so each line overwrites the last. Counters are 64-bit: files of 2 GiB
 * and more show correct amounts. On a terminal the line also tells the time left, and is cut
 * to the terminal's width so that it never wraps. */
#include "transfer/progress.h"

#include <stdint.h>
#include <string.h>

#include "base/console.h"
#include "platform/platform.h"

/* One process-wide meter; reset at each transfer start. */
struct ProgressMeter {
    int percent;             /* last percentage; 0 = no final line due */
    int64_t lastReported;    /* bytes: cumulative count of the previous report */
    int64_t bytesTotal;      /* bytes since the transfer started */
    int64_t bytesSincePrint; /* bytes since the last printed line */
    int lastCallMs;          /* ms: clock at the end of the previous update, 0 at reset */
    float clockAccum;        /* ms: sum of the intervals between updates */
    float lastPrintMs;       /* ms: clock when the last line was printed (or the reset) */
    float lastRateKb;        /* KiB: rate on the last printed line; survives resets */
    int64_t base;            /* bytes of the file kept before this transfer began */
    int startMs;             /* ms: clock at the reset, for the average rate of the time left */
    int drawnLength;         /* characters of the last line drawn on a terminal; 0 = none */
};

enum { LINE_CAPACITY = 256 };

static ProgressMeter meter;

static const double kKiB = 1024.0;
static const double kMiB = 1048576.0;

/* Largest byte count taken from the library: far above any real file, and safe to convert. */
static const double kMaxBytes = 4611686018427387904.0; /* 2^62 */

/* Keeps a reported amount within 0..limit so its conversion to an integer is defined. */
static double Clamp(double value, double limit)
{
    if (!(value > 0)) return 0; /* also NaN */
    return value < limit ? value : limit;
}

/* Appends "  3m12s left" (seconds left, rounded up) to line (capacity bytes). */
static void AppendTimeLeft(char *line, int capacity, double secondsLeft)
{
    long long seconds = (long long)secondsLeft;
    if (seconds < secondsLeft) seconds++;
    size_t used = strlen(line);
    char *end = line + used;
    int room = capacity - (int)used;
    if (seconds < 60) UPD_FormatString(end, room, "  %llds left", seconds);
    else if (seconds < 3600)
        UPD_FormatString(end, room, "  %lldm%02llds left", seconds / 60, seconds % 60);
    else UPD_FormatString(end, room, "  %lldh%02lldm left", seconds / 3600, seconds / 60 % 60);
}

/* Prints a progress line; secondsLeft < 0 when not known. Piped, the line is the plain one;
 * on a terminal it tells the time left, is cut one column short of the terminal's width (a
 * line that fills the last column wraps), and blanks what a longer line before left. */
static void PrintLine(double rateKb, double receivedMb, double totalMb, int percent,
                      double secondsLeft)
{
    char line[LINE_CAPACITY];
    UPD_FormatString(line, sizeof line, "Rate: %7.2fKB/s, Downloaded %4.2fMB of %4.2fMB [%i%%]",
                     rateKb, receivedMb, totalMb, percent);
    if (!UPD_OnTerminal()) {
        UPD_PrintProgress("%s\r", line);
        return;
    }
    if (secondsLeft >= 0) AppendTimeLeft(line, sizeof line, secondsLeft);
    int length = (int)strlen(line);
    int columns = UPD_TerminalColumns();
    if (columns > 1 && length > columns - 1) {
        length = columns - 1;
        line[length] = '\0';
    }
    int blanks = meter.drawnLength > length ? meter.drawnLength - length : 0;
    UPD_PrintProgress("%s%*s\r", line, blanks, "");
    meter.drawnLength = length;
}

/* Seconds until total bytes are in at the average rate of this transfer; -1 when not known
 * (no total, or less than a second or no byte received yet). */
static double SecondsLeft(int64_t total)
{
    double seconds = (UPD_Milliseconds() - meter.startMs) / 1000.0;
    int64_t received = meter.bytesTotal - meter.base;
    if (total <= 0 || total < meter.bytesTotal || seconds < 1 || received <= 0) return -1;
    return (double)(total - meter.bytesTotal) / ((double)received / seconds);
}

void CURL_HTTP_ResetProgress(void) { CURL_HTTP_ResetProgressAt(0); }

void CURL_HTTP_ResetProgressAt(int64_t base)
{
    meter.base = base;
    meter.clockAccum = 0;
    meter.bytesSincePrint = 0;
    meter.bytesTotal = base;
    meter.lastCallMs = 0;
    meter.lastReported = base;
    meter.percent = 0;
    meter.lastPrintMs = (float)UPD_Milliseconds();
    meter.startMs = UPD_Milliseconds();
    meter.drawnLength = 0;
}

/* Adds delta received bytes; prints the line when a second has passed since the last one. */
static void CURL_HTTP_UpdateProgress(int64_t delta, int64_t total)
{
    float elapsed = (float)(UPD_Milliseconds() - meter.lastCallMs);
    meter.bytesSincePrint += delta;
    meter.bytesTotal += delta;
    float sincePrint = (meter.clockAccum - meter.lastPrintMs) / 1000;
    meter.clockAccum += elapsed;
    if (sincePrint >= 1.0f) {
        /* The rate is per second of the real interval since the last line, which under load
         * is longer than the one second the line waits for. */
        double seconds = (UPD_Milliseconds() - meter.lastPrintMs) / 1000.0;
        if (!(seconds > 0)) seconds = 1;
        meter.lastRateKb = (float)(meter.bytesSincePrint / kKiB / seconds);
        PrintLine(meter.lastRateKb, meter.bytesTotal / kMiB, total / kMiB, meter.percent,
                  SecondsLeft(total));
        meter.bytesSincePrint = 0;
        meter.lastPrintMs = (float)UPD_Milliseconds();
    }
    meter.lastCallMs = UPD_Milliseconds();
}

/* Counts the cumulative amount now against total (both bytes). */
static void CURL_HTTP_CountProgress(int64_t now, int64_t total)
{
    CURL_HTTP_UpdateProgress(now - meter.lastReported, total);
    meter.lastReported = now;
}

int CURL_HTTP_ProgressCallback(void *clientData, double downloadTotal, double downloadNow,
                               double uploadTotal, double uploadNow)
{
    (void)clientData;
    (void)uploadTotal;
    (void)uploadNow;
    if (downloadTotal == 0) {
        meter.percent = 0;
        return 0;
    }
    double now = Clamp(downloadNow, kMaxBytes) + (double)meter.base;
    double total = Clamp(downloadTotal, kMaxBytes) + (double)meter.base;
    meter.percent = (int)Clamp(now / total * 100, 100);
    CURL_HTTP_CountProgress((int64_t)now, (int64_t)total);
    return 0;
}

int CURL_HTTP_ProgressPercent(void) { return meter.percent; }

void CURL_HTTP_PrintFinalProgress(void)
{
    double received = meter.bytesTotal / kMiB;
    PrintLine(meter.lastRateKb, received, received, meter.percent, -1);
    UPD_PrintProgress("\n");
}
