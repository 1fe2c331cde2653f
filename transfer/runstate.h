/* runstate.h: what the updater remembers in the game folder between runs (.qv_upd_state):
 * the newest installer that ran for each executable record, and the release manifest seen. */
#ifndef QV_RUNSTATE_H
#define QV_RUNSTATE_H

/* The run state's file name, in the game folder. */
extern const char UPD_STATE_FILE[];

/* Sets *floor to the newest signature timestamp of an installer that ran for the catalogue
 * record at index (-1 = none). 1 when the state was read or there is none; 0 when it is
 * there but cannot be read. */
int UPD_StateInstallerFloor(int index, long long *floor);

/* Remembers that an installer signed at timestamp ran for the record at index. The file is
 * rewritten whole through a temporary file and a rename. 1 on success; 0 (errno or the
 * system's last error says why) when the state could not be read or written. */
int UPD_StateRecordInstaller(int index, long long timestamp);

/* Sets *release to the newest release manifest's number seen here (0 = none) and sha256 (32
 * bytes) to the SHA-256 of its bytes. 1 when the state was read or there is none; 0 when it
 * is there but cannot be read. */
int UPD_StateRelease(long long *release, unsigned char *sha256);

/* Remembers the release manifest release whose bytes hash to sha256, as UPD_StateRecordInstaller
 * writes. 1 on success, else 0. */
int UPD_StateRecordRelease(long long release, const unsigned char *sha256);

#endif
