/* release.h: the signed release manifest of a run: fetched and verified before the first
 * item, remembered in the run state, and then the authority every item is judged by. */
#ifndef QV_RELEASE_H
#define QV_RELEASE_H

#include "catalogue/manifest.h"

/* Fetches release.manifest and its signature and settles the run's road. Returns 1 when the
 * run goes on: on the manifest road (UPD_RunManifest() is then the verified manifest, and its
 * release is recorded in the run state), or on the unsigned road when no manifest arrived and
 * none is required (nothing printed then). Returns 0 when the run must stop: the reason's
 * "Error: ...; nothing was updated." line is printed and nothing was changed. A build
 * without a publisher key never asks for a manifest. */
int UPD_SettleRelease(void);

/* The run's verified manifest; NULL on the unsigned road. */
const ReleaseManifest *UPD_RunManifest(void);

#endif
