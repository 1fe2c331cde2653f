/* check.h: the decision for one catalogue record: missing, current or outdated, and the
 * offer to download it. */
#ifndef QV_CHECK_H
#define QV_CHECK_H

struct UpdateItem;

/* The whole check of one record; present is UPD_DigestLocalFile's result for it. Prints
 * the record's status line; a missing executable is a fatal stop. */
void UPD_CheckItem(UpdateItem *item, int present);

struct ReleaseManifest;

/* The whole check of one record on the manifest road: the local copy is judged by the size
 * and SHA-256 the verified manifest lists, and what it serves for the record is offered and
 * held to it. Prints what UPD_CheckItem prints; a missing executable is a fatal stop. */
void UPD_CheckListedItem(UpdateItem *item, const ReleaseManifest *manifest);

/* ---- Test seams: called only by the tests and fuzz targets. ---- */

/* Cuts a fetched download-name text (capacity bytes, at least 1) at its first space, line
 * feed or carriage return, and fills it with zeros when what is left is no bare file name. */
void UPD_TrimDownloadName(char *name, int capacity);

/* Prints the verdict. Returns 1 when nothing is to be done, 0 when the file is outdated. */
int UPD_CompareSignature(UpdateItem *item);

#endif
