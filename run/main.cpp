/* main.cpp: the order of a run: options, banner, services, the walk over the catalogue,
 * release. Fatal conditions leave through UPD_ExitWithKeypress instead. */
#include "base/console.h"
#include "base/outcome.h"
#include "catalogue/catalogue.h"
#include "catalogue/digest.h"
#include "platform/platform.h"
#include "run/check.h"
#include "run/leftovers.h"
#include "run/options.h"
#include "run/release.h"
#include "run/runlog.h"
#include "run/summary.h"
#include "transfer/complete.h"
#include "transfer/http.h"

static const char kRule[] = "---------------------------------------------------------------\n";
static const char kVersion[] = "0.3a";

int main(int argc, char **argv)
{
    argv = UPD_Utf8Arguments(argc, argv);
    UPD_ParseCommandLine(argc, argv);
    UPD_StartRunLog(argc, argv, kVersion);
    UPD_StartSummary();
    UPD_CatchInterrupts();

    UPD_Print("%s", kRule);
    UPD_Print("\nQuorvalin v1.3 Auto-Updater for %s.  Version %s\n\n", UPD_PlatformName(),
              kVersion);
    UPD_Print("%s", kRule);

    UPD_InitSockets();
    CURL_HTTP_Init();
    CURL_HTTP_InitCompletion();
    UPD_SweepLeftovers();

    /* A refused release manifest ends the run before any item: nothing is changed. */
    if (!UPD_SettleRelease()) {
        UPD_NoteFailure();
        UPD_EndRun(UPD_RunStatus());
    }
    const ReleaseManifest *manifest = UPD_RunManifest();
    for (int i = 0; UpdateCatalogue[i].name != NULL; i++) {
        UpdateItem *item = &UpdateCatalogue[i];
        UPD_BeginItem(item->localPath);
        if (manifest != NULL) {
            UPD_CheckListedItem(item, manifest);
        } else {
            int present = UPD_DigestLocalFile(item);
            UPD_CheckItem(item, present);
        }
        UPD_EndItem();
        UPD_Print("\n\n%s", kRule);
    }
    UPD_DropUnofferedInstallerPartials();

    UPD_EndRun(UPD_RunStatus());
}
