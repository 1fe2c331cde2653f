/* complete.h: what follows a good file download: unpacking archives into their package,
 * and verifying, running and removing installers. */
#ifndef QV_COMPLETE_H
#define QV_COMPLETE_H

/* Registers the two steps below with the transfer slot (CURL_HTTP_SetCompletion); called
 * once, after CURL_HTTP_Init. */
void CURL_HTTP_InitCompletion(void);

/* Puts the finished download named by the transfer state's outputPath into effect; an
 * installer is checked against the state's installerSignature. Returns 1 when it started an
 * installer (the poll then keeps the transfer attached for the clean-up), else 0. */
int CURL_HTTP_CompleteDownload(void);

/* One clean-up step after an installer ran: tries to delete it. Returns 0 while it is
 * still waiting to retry, 1 when the file is gone or the attempts are used up. */
int CURL_HTTP_AwaitInstallerCleanup(void);

#endif
