/* widepath.h: the path conversion of the Windows platform layer (win32.cpp), offered to its
 * tests; nothing above platform/ calls it. */
#ifndef QV_PLATFORM_WIDEPATH_H
#define QV_PLATFORM_WIDEPATH_H

#include <wchar.h>

/* Writes path (UTF-8, "/" or "\\" between names) as the path handed to the system's W calls
 * into wide (capacity UTF-16 units, terminated):
 * - already in the system's own form ("\\?\..." or "\\.\..."): as it is;
 * - relative and short (with the current folder, below MAX_PATH less 12): as it is, which
 *   the system resolves itself (keeping "NUL" and the other device names);
 * - absolute ("C:\..." or "C:/..."), or relative and long: made full by the system ("/" to
 *   "\\", "." and ".." resolved, the current folder for a relative one) and put in the
 *   "\\?\" form, in which the system takes up to 32767 units: "\\?\C:\...", and
 *   "\\?\UNC\server\share\..." for "\\server\share\...".
 * 1 on success; 0 for a path that is no UTF-8 or does not fit (GetLastError says which),
 * with wide "" (capacity allowing). Windows only. */
int UPD_WidePath(const char *path, wchar_t *wide, int capacity);

#endif
