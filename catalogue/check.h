/* check.h: the decision for one catalogue record: missing, current or outdated, and the
 * offer to download it. */
#ifndef QV_CHECK_H
#define QV_CHECK_H

struct UpdateItem;

/* The whole check of one record; present is UPD_DigestLocalFile's result for it. Prints
 * the record's status line; a missing executable is a fatal stop. */
void UPD_CheckItem(UpdateItem *item, int present);

/* Fetches the signature text into item->signature (cut after 32 characters; "" when it
 * could not be fetched) and, for executables, the download name. */
void UPD_FetchSignature(UpdateItem *item);

/* Fetches an executable's download name into item->downloadName; zeros when the fetch
 * failed or the text names no bare file name. Data files keep their built-in name. */
void UPD_FetchDownloadName(UpdateItem *item);

/* Cuts a fetched download-name text (capacity bytes) at its first space, line feed or
 * carriage return, and fills it with zeros when what is left is no bare file name. */
void UPD_TrimDownloadName(char *name, int capacity);

/* Prints the verdict. Returns 1 when nothing is to be done, 0 when the file is outdated. */
int UPD_CompareSignature(UpdateItem *item);

/* Describes the update, asks (unless -auto) and downloads on consent. */
void UPD_OfferDownload(UpdateItem *item, int isExecutable);

#endif
