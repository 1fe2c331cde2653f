/* options.cpp: turns the command line into the run options. Options match by prefix and
 * without regard to case ("-DEBUGGING" counts as "-debug"); anything else is ignored. */
#include "run/options.h"

#include <string.h>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "platform/platform.h"

static const char kHelpText[] =
    "Automatic updater for Quorvalin v1.3 on the %s platform.\n"
    "Available paramters:\n"
    " \t\t\t\t\n"
    "-debug to show verbose debugging output. \t\t\t\t\n"
    "-showfile to show verbose output about MD5 comparisions. \t\t\t\t\n"
    "-auto to skip prompts and update with no user intervention. \t\t\t\t\n"
    "-silent for silent updates.  Implies -auto. \t\t\t\t\n"
    "-nopak5 to skip checking pak5.pak (32-bit textures). \t\t\t\t\n"
    "-verify to check every file byte by byte, as on the first run. \t\t\t\t\n"
    "-limit RATE to download at most RATE KB/s. \t\t\t\t\n"
    "-force to force updates.  Useful for corrupt downloads.\n";

/* Index of the map-update record that "-nopak5" clears; the walk ends there. */
enum { NOPAK5_RECORD = 3 };

/* The "-limit" rates taken, KB/s: from 2, twice the rate under which a transfer counts as
 * stalled (a cap at it would end transfers as stalled), to about 1 GB/s, no cap that any
 * link would feel. */
static const long kMinLimitKb = 2;
static const long kMaxLimitKb = 1000000;

/* The rate of "-limit RATE" (text, KB/s of 1024 bytes, as the progress line counts them) in
 * bytes per second: a whole number from kMinLimitKb to kMaxLimitKb in plain digits, else 0. */
static long LimitRate(const char *text)
{
    long kb = 0;
    if (text == NULL || text[0] == '\0') return 0;
    for (const char *c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') return 0;
        kb = kb * 10 + (*c - '0');
        if (kb > kMaxLimitKb) return 0;
    }
    return kb >= kMinLimitKb ? kb * 1024 : 0;
}

/* Case-insensitive comparison of the option's own length only, as _strnicmp does. */
static int Matches(const char *argument, const char *option)
{
    for (size_t i = 0; option[i] != '\0'; i++) {
        unsigned char a = (unsigned char)argument[i];
        unsigned char o = (unsigned char)option[i];
        if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
        if (a != o) return 0; /* also ends at the argument's terminator */
    }
    return 1;
}

void UPD_ParseCommandLine(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *argument = argv[i];
        if (Matches(argument, "-debug")) upd_options.debug = 1;
        if (Matches(argument, "-showfile")) upd_options.showFile = 1;
        if (Matches(argument, "-auto")) upd_options.autoMode = 1;
        if (Matches(argument, "-silent")) {
            upd_options.autoMode = 1;
            upd_options.silent = 1;
        }
        if (Matches(argument, "-nopak5")) UpdateCatalogue[NOPAK5_RECORD].name = NULL;
        if (Matches(argument, "-force")) upd_options.force = 1;
        if (Matches(argument, "-verify")) upd_options.verify = 1;
        /* The rate is the next argument; one that is no rate is read as any other. */
        if (Matches(argument, "-limit") && i + 1 < argc && LimitRate(argv[i + 1]) > 0)
            upd_options.limit = LimitRate(argv[++i]);
        if (Matches(argument, "-help") || Matches(argument, "-?")) {
            UPD_Print(kHelpText, UPD_PlatformName());
            UPD_ExitWithKeypress();
        }
    }
}
