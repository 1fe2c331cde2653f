/* options.h: the command line, the updater's only configuration. */
#ifndef QV_OPTIONS_H
#define QV_OPTIONS_H

/* Sets upd_options from argv[1..argc-1] and may end the catalogue walk early ("-nopak5").
 * "-limit" takes the argument after it as its rate (KB/s) when it is one.
 * Returns after the last argument; for "-help" or "-?" prints the help text and never returns. */
void UPD_ParseCommandLine(int argc, char **argv);

#endif
