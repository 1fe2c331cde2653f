/* complete.h: what follows a good file download: unpacking archives into their package,
 * and verifying, running and removing installers. */
#ifndef QV_COMPLETE_H
#define QV_COMPLETE_H

#include "transfer/http.h"

/* Registers the two steps below with the transfer slot (CURL_HTTP_SetCompletion); called
 * once, after CURL_HTTP_Init. */
void CURL_HTTP_InitCompletion(void);

/* Puts the finished download done into effect: an installer is checked against its
 * signature, the name it was served as and what already ran for the catalogue record that
 * offered it, run when it passes and remembered for that record in .qv_upd_state; an archive is unpacked into its package and removed; anything else needs
 * nothing more. Returns 1 for an installer, run or refused (the poll then keeps the transfer
 * for the clean-up), else 0. */
int CURL_HTTP_CompleteDownload(const FinishedDownload *done);

/* One clean-up step after an installer: tries to remove the private folder it was
 * downloaded into, with all in it (or the installer alone, when it has no folder). Returns
 * 0 while it is still waiting to retry, 1 when it is gone or the attempts are used up. */
int CURL_HTTP_AwaitInstallerCleanup(const FinishedDownload *done);

#endif
