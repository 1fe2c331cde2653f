/* summary.cpp: words the outcome of each file (base/outcome.h) for the player at the end of a
 * run: what happened to every file that was not current, and what to do about it. */
#include "run/summary.h"

#include "base/console.h"
#include "base/outcome.h"
#include "base/settings.h"
#include "catalogue/catalogue.h"

// Turns the outcomes recorded during a run into the closing report. UPD_StartSummary only
// registers GiveSummary as the end report; the outcomes are read when that report is called with
// the exit status. GiveSummary prints a heading, a line for a failure of the whole run, a line for
// each file worth mentioning and a line of counts. Describe words one file's result and passes
// failures on to DescribeFailure, which also words the run's own failure. The finished lines go
// through SummaryLine, which picks between screen and log.
enum { LINE_CAPACITY = 1024 };

// A double, so that dividing a whole byte count by it keeps the fraction: 1572864 bytes print as
// 1.50.
static const double kMiB = 1048576.0;

/* What happened to a failed file (or the run) and what to do next, into text. */
static void DescribeFailure(const ItemOutcome *item, char *text, int capacity)
{
    // The meaning of first, second and detail depends on the cause: first is an error number for
    // CAUSE_SERVER_ERROR, but a byte count for CAUSE_STOPPED and CAUSE_NO_ROOM. A new cause needs
    // its own case that returns, or it gets the general wording after the switch.
    switch (item->cause) {
    case CAUSE_UNREACHABLE:
        UPD_FormatString(text, capacity, "the update server could not be reached; check the "
                                         "internet connection and run the updater again.");
        return;
    case CAUSE_SERVER_ERROR:
        UPD_FormatString(text, capacity, "the update server answered with an error (%lld); "
                                         "try again later.", item->first);
        return;
    case CAUSE_STOPPED:
        // second is the full size and may be unknown. With 5242880 and 10485760 the text says 5.00
        // of 10.00MB; with second at 0 it names only the 5.00MB kept, instead of "of 0.00MB". When
        // nothing was kept, no promise to continue is made.
        if (item->first > 0 && item->second > 0)
            UPD_FormatString(text, capacity, "the download stopped with %.2f of %.2fMB kept; "
                                             "run the updater again and it continues from there.",
                             item->first / kMiB, item->second / kMiB);
        else if (item->first > 0)
            UPD_FormatString(text, capacity, "the download stopped with %.2fMB kept; run the "
                                             "updater again and it continues from there.",
                             item->first / kMiB);
        else
            UPD_FormatString(text, capacity, "the download stopped before it was whole; run "
                                             "the updater again.");
        return;
    case CAUSE_NO_ROOM:
        UPD_FormatString(text, capacity, "not enough disk space (%.2fMB needed, %.2fMB free); "
                                         "free some space and run the updater again.",
                         item->first / kMiB, item->second / kMiB);
        return;
    case CAUSE_DISK_FULL:
        UPD_FormatString(text, capacity, "the disk is full; free some space and run the "
                                         "updater again.");
        return;
    case CAUSE_NOT_WRITABLE:
        UPD_FormatString(text, capacity, "%s could not be written; run the updater as a user "
                                         "who may change the game's files.",
                         item->detail[0] != '\0' ? item->detail : "the game folder");
        return;
    case CAUSE_MISMATCH:
        UPD_FormatString(text, capacity, "the download was not the file the server's "
                                         "signature names, so nothing was replaced; run the "
                                         "updater again later, and tell support if it repeats.");
        return;
    case CAUSE_INSTALLER:
        UPD_FormatString(text, capacity, "the installer was refused (%s); tell support.",
                         item->detail);
        return;
    case CAUSE_BROWSER:
        UPD_FormatString(text, capacity, "no browser could be started; open %s yourself, save "
                                         "the file over %s and run it.",
                         item->detail, UPD_SELF_NAME);
        return;
    case CAUSE_PROXY_LOGIN:
        UPD_FormatString(text, capacity, "the proxy at %s asks for a login; put it in the proxy "
                                         "address (http://user:password@%s) and run the updater "
                                         "again.", item->detail, item->detail);
        return;
    case CAUSE_RELEASE_REFUSED:
        UPD_FormatString(text, capacity, "the update server's release was refused (see above); "
                                         "tell support if it repeats.");
        return;
    case CAUSE_UNKNOWN:
        break;
    }
    UPD_FormatString(text, capacity, "the update server offers no usable signature or download "
                                     "for it; try again later.");
}

/* What happened to a file that was not current, into text. */
static void Describe(const ItemOutcome *item, char *text, int capacity)
{
    switch (item->result) {
    case RESULT_UPDATED:
        UPD_FormatString(text, capacity, "updated.");
        return;
    case RESULT_DECLINED:
        UPD_FormatString(text, capacity, "not downloaded, as you answered; run the updater "
                                         "again to download it.");
        return;
    case RESULT_HANDED_OFF:
        UPD_FormatString(text, capacity, "a new updater is needed: save the file your browser "
                                         "fetches over %s and run it.",
                         UPD_SELF_NAME);
        return;
    case RESULT_FAILED:
        DescribeFailure(item, text, capacity);
        return;
    case RESULT_CURRENT:
        break;
    }
    // A current file has nothing to tell, but text must still be a valid empty string, as the
    // caller's buffer is not initialised.
    text[0] = '\0';
}

/* Prints a line of the summary: on the screen and in the log when shown, else in the log. */
static void SummaryLine(int shown, const char *text)
{
    // The text goes in as an argument, not as the format, so a percent sign in a file name or
    // detail is printed as it stands.
    if (shown) UPD_Print("%s", text);
    else UPD_PrintToLog("%s", text);
}

static void GiveSummary(int status)
{
    if (status == 130) return;
    int shown = UPD_OnTerminal();
    const ItemOutcome *items;
    int count = UPD_ItemOutcomes(&items);
    // Indexed by result, so RESULT_FAILED must stay the highest result value; a larger one would
    // count outside the array.
    int tally[RESULT_FAILED + 1] = {0};
    char line[LINE_CAPACITY], words[LINE_CAPACITY];
    SummaryLine(shown, "Summary:\n");
    const ItemOutcome *run = UPD_RunOutcome();
    // This failure belongs to no file and is not added to the tally, so the counts below can show
    // 0 failed after it.
    if (run->result == RESULT_FAILED) {
        /* The release could not be settled: no file was checked. */
        DescribeFailure(run, words, sizeof words);
        UPD_FormatString(line, sizeof line, "  No file was checked: %s\n", words);
        SummaryLine(shown, line);
    }
    for (int i = 0; i < count; i++) {
        /* A fatal stop (status 1) ends the run inside the file being checked. */
        int stoppedHere = status == 1 && i == count - 1 && UPD_ItemOpen() &&
                          items[i].result != RESULT_FAILED;
        // The file a fatal stop interrupted counts as failed whatever result it holds so far. Even
        // if that is still RESULT_CURRENT, the next test lets it through, so it gets a line of its
        // own.
        tally[stoppedHere ? RESULT_FAILED : items[i].result]++;
        if (items[i].result == RESULT_CURRENT && !stoppedHere) continue;
        if (stoppedHere) UPD_FormatString(words, sizeof words, "the run stopped here (see above).");
        else Describe(&items[i], words, sizeof words);
        UPD_FormatString(line, sizeof line, "  %s: %s\n", items[i].name, words);
        SummaryLine(shown, line);
    }
    /* A run that ended early (a hand-off, a fatal stop) never reached the files after. */
    int records = 0;
    while (UpdateCatalogue[records].name != NULL) records++;
    // Stays empty when every catalogue record has an outcome, so the counts end in "already
    // current." With 6 records and 4 outcomes it becomes ", 2 not checked".
    char unchecked[40] = "";
    if (records > count)
        UPD_FormatString(unchecked, sizeof unchecked, ", %d not checked", records - count);
    UPD_FormatString(line, sizeof line,
                     "%d updated, %d failed, %d declined, %d already current%s.\n",
                     tally[RESULT_UPDATED], tally[RESULT_FAILED], tally[RESULT_DECLINED],
                     tally[RESULT_CURRENT], unchecked);
    SummaryLine(shown, line);
}

void UPD_StartSummary(void) { UPD_SetEndReport(GiveSummary); }
