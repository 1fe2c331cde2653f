/* complete.h: what follows a good file download: unpacking archives into their package,
 * and verifying, running and removing installers. */
#ifndef QV_COMPLETE_H
#define QV_COMPLETE_H

/* Registers the two steps below with the transfer slot (CURL_HTTP_SetCompletion); called
 * once, after CURL_HTTP_Init. */
void CURL_HTTP_InitCompletion(void);

/* Puts the finished download named by the transfer state's outputPath into effect. An
 * installer (fetched with its signature, or ".exe" in its shown name) is checked against the
 * state's installerSignature and the name it was served as, run when it passes and
 * remembered in .qv_upd_state; it is never unpacked. Returns 1 for an installer, run or
 * refused (the poll then keeps the transfer attached for the clean-up), else 0. */
int CURL_HTTP_CompleteDownload(void);

/* One clean-up step after an installer: tries to remove the private folder it was
 * downloaded into, with all in it (or the installer alone, when it has no folder). Returns
 * 0 while it is still waiting to retry, 1 when it is gone or the attempts are used up. */
int CURL_HTTP_AwaitInstallerCleanup(void);

#endif
