/* outcome.h: what became of each catalogue file in this run and, for one that failed, why:
 * noted where it is seen (the check, a transfer, the completion step), read by the summary. */
#ifndef QV_OUTCOME_H
#define QV_OUTCOME_H

/* What became of one file. A file starts as current; a later note replaces the result. */
enum ItemResult {
    RESULT_CURRENT,    /* it was up to date (or -force found nothing to do) */
    RESULT_UPDATED,    /* a download, patch or installer brought it up to date */
    RESULT_DECLINED,   /* the player answered no to its download */
    RESULT_HANDED_OFF, /* the updater's own new version went to the browser */
    RESULT_FAILED      /* it could not be brought up to date: see its cause */
};

/* Why a file failed, in facts the summary words for the player. */
enum FailureCause {
    CAUSE_UNKNOWN,      /* no usable signature or download name; nothing more is known */
    CAUSE_UNREACHABLE,  /* the update server gave no answer */
    CAUSE_SERVER_ERROR, /* it answered with an error: first = the HTTP status */
    CAUSE_STOPPED,      /* the download stopped: first = bytes kept for the next run,
                           second = bytes of the whole file (-1 = not known) */
    CAUSE_NO_ROOM,      /* not enough disk space: first = bytes needed, second = bytes free */
    CAUSE_DISK_FULL,    /* a write found the disk full */
    CAUSE_NOT_WRITABLE, /* the game folder (or the temporary folder) could not be written */
    CAUSE_MISMATCH,     /* the download was not the file the server's signature names */
    CAUSE_INSTALLER,    /* the installer was refused: detail says why */
    CAUSE_BROWSER,      /* no browser could be started: detail is the address to open */
    CAUSE_PROXY_LOGIN,  /* the proxy asks for a login: detail is its HOST:PORT */
    CAUSE_RELEASE_REFUSED /* the release manifest was refused: no file was checked */
};

enum { UPD_OUTCOME_DETAIL_CAPACITY = 512 };

struct ItemOutcome {
    const char *name;     /* the file's name as the run prints it (static storage) */
    ItemResult result;    /* what became of it */
    FailureCause cause;   /* when result is RESULT_FAILED; the last noted wins */
    long long first;      /* the cause's first figure (see FailureCause); 0 = none */
    long long second;     /* the cause's second figure; 0 = none */
    char detail[UPD_OUTCOME_DETAIL_CAPACITY]; /* the cause's text; "" = none */
};

/* Opens the outcome of the file name (static storage), current until a note says otherwise.
 * Notes made while no file is open (the release manifest's fetch) go to the run's own
 * outcome, which UPD_RunOutcome gives. */
void UPD_BeginItem(const char *name);

/* Closes the open file's outcome; notes go to the run's own outcome again. */
void UPD_EndItem(void);

/* Sets the open file's result; a failed one stays failed. */
void UPD_NoteResult(ItemResult result);

/* Notes why the open file (or the run) failed: the cause, its figures and text (NULL = ""),
 * replacing an earlier cause. Does not by itself count a failure: see UPD_NoteFailure. */
void UPD_NoteCause(FailureCause cause, long long first, long long second, const char *detail);

/* Notes that the open file could not be brought up to date (no usable signature, a failed
 * download, unpack or installer); a declined offer is no failure. */
void UPD_NoteFailure(void);

/* The exit status of a run that reached its end: 0, or 3 once a failure was noted. */
int UPD_RunStatus(void);

/* The files begun in this run, in order (the open one last), into *outcomes; their count. */
int UPD_ItemOutcomes(const ItemOutcome **outcomes);

/* 1 while a file's outcome is open (between UPD_BeginItem and UPD_EndItem). */
int UPD_ItemOpen(void);

/* The run's own outcome: failures noted while no file was open (the release manifest). */
const ItemOutcome *UPD_RunOutcome(void);

#endif
