/* outcome.cpp: the table of what became of each file this run, filled as the run goes: one
 * entry per catalogue record checked, plus one for the run itself. */
#include "base/outcome.h"

#include <assert.h>
#include <string.h>

#include "base/console.h"

enum { OUTCOME_CAPACITY = 16 }; /* files a run checks; more than the catalogue holds */

static ItemOutcome items[OUTCOME_CAPACITY];
static int itemCount;      /* entries of items in use */
static int itemOpen;       /* 1 while items[itemCount - 1] is the open file */
static ItemOutcome runOutcome = {"", RESULT_CURRENT, CAUSE_UNKNOWN, 0, 0, ""};
static int failures;       /* failures noted in this run, of files or of the run */

/* The outcome notes go to: the open file's, else the run's own. */
static ItemOutcome *Noted(void) { return itemOpen ? &items[itemCount - 1] : &runOutcome; }

void UPD_BeginItem(const char *name)
{
    assert(itemCount < OUTCOME_CAPACITY);
    if (itemCount >= OUTCOME_CAPACITY) return;
    ItemOutcome *item = &items[itemCount++];
    memset(item, 0, sizeof *item);
    item->name = name;
    item->result = RESULT_CURRENT;
    itemOpen = 1;
}

void UPD_EndItem(void) { itemOpen = 0; }

void UPD_NoteResult(ItemResult result)
{
    ItemOutcome *item = Noted();
    if (item->result != RESULT_FAILED) item->result = result;
}

void UPD_NoteCause(FailureCause cause, long long first, long long second, const char *detail)
{
    ItemOutcome *item = Noted();
    item->cause = cause;
    item->first = first;
    item->second = second;
    UPD_FormatString(item->detail, sizeof item->detail, "%s", detail != NULL ? detail : "");
}

void UPD_NoteFailure(void)
{
    failures++;
    Noted()->result = RESULT_FAILED;
}

int UPD_RunStatus(void) { return failures > 0 ? 3 : 0; }

int UPD_ItemOutcomes(const ItemOutcome **outcomes)
{
    *outcomes = items;
    return itemCount;
}

int UPD_ItemOpen(void) { return itemOpen; }

const ItemOutcome *UPD_RunOutcome(void) { return &runOutcome; }
