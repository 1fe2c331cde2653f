/* tempname.h: the names of a download's temporary file, "TARGET.PID-N.qvtmp", and of a
 * private folder, written and read back in one place for both platform files. Internal to
 * platform/. */
#ifndef QV_TEMPNAME_H
#define QV_TEMPNAME_H

/* Writes "TARGET.PID-N.qvtmp" into tempPath (capacity bytes). Returns 1, or 0 with tempPath
 * "" when the name does not fit. */
int UPD_FormatTempName(char *tempPath, int capacity, const char *target, long pid,
                       unsigned serial);

/* Splits target at its last separator (any character of separators): writes its folder into
 * folder (capacity bytes; "." for a bare name, "/" for one directly under the root) and
 * returns its file name, a pointer into target. */
const char *UPD_SplitTempTarget(const char *target, const char *separators, char *folder,
                                int capacity);

/* 1 when name is "BASE.PID-N.qvtmp" for the file name base and a process other than self,
 * with that PID in *pid; else 0. */
int UPD_ParseTempName(const char *name, const char *base, long self, long *pid);

/* The start of every private folder's own name. */
/* Writes into base (capacity bytes) the target's file name of a temporary file name
 * "NAME.PID-N.qvtmp": NAME. 0 when name is no such name. */
int UPD_TempNameBase(const char *name, char *base, int capacity);

#define UPD_PRIVATE_FOLDER_PREFIX "qv_upd."

/* 1 when the last part of folder (after its last "/" or "\\") starts with the private
 * folder prefix: only such a folder may be removed with everything in it. */
int UPD_NamesPrivateFolder(const char *folder);

#endif
