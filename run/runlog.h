/* runlog.h: qv_upd.log in the game folder: every run appends what it printed (without the
 * progress redraws), so that a run nobody watched can still be read and sent to support. */
#ifndef QV_RUNLOG_H
#define QV_RUNLOG_H

/* The log's file name, in the game folder. */
extern const char UPD_LOG_FILE[];

/* The most bytes the log keeps: older runs are trimmed away at the end of a run. */
enum { UPD_LOG_LIMIT = 1024 * 1024 };

/* Starts this run's part of the log: a heading with the date and time (UTC), version,
 * platform and options (argv[1..argc-1]), then every printed text as the console's transcript;
 * at UPD_Shutdown, the exit status and the trim to UPD_LOG_LIMIT. A log that cannot be opened
 * or written is given up silently: the run goes on as without it. */
void UPD_StartRunLog(int argc, char **argv, const char *version);

#endif
