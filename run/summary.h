/* summary.h: the end of every run in plain words: one line per file that was not current,
 * with what happened and what to do next, and a line of counts. */
#ifndef QV_SUMMARY_H
#define QV_SUMMARY_H

/* Has the run end with its summary: shown on a terminal (not under -silent), always written to
 * the log. An interrupted run (status 130) has said what it kept already and gets none. */
void UPD_StartSummary(void);

#endif
