/* complete.h: what follows a good file download: unpacking archives into their package,
 * and verifying, running and removing installers. */
#ifndef QV_COMPLETE_H
#define QV_COMPLETE_H

/* Fetches "<address>.minisig" into the installer's signature buffer; called before an
 * installer's own download starts, while the transfer slot is free. */
void CURL_HTTP_FetchInstallerSignature(const char *address);

/* Puts the finished download named by the transfer state's outputPath into effect. Returns 1
 * when it started an installer (the poll then keeps the transfer attached), else 0. */
int CURL_HTTP_CompleteDownload(void);

/* One clean-up step after an installer ran: tries to delete it. Returns 0 while it is
 * still waiting to retry, 1 when the file is gone or the attempts are used up. */
int CURL_HTTP_AwaitInstallerCleanup(void);

#endif
