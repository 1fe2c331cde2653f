/* patch.h: brings an outdated package up to date by a patch from its current version, when
 * the package's signature text offers one. */
#ifndef QV_PATCH_H
#define QV_PATCH_H

#include "catalogue/digest.h"

struct UpdateItem;

/* A patch as its offer describes it. */
struct PatchPlan {
    const char *name;                    /* its plain file name, kept as data/NAME */
    long long size;                      /* its announced size in bytes (1 or more) */
    const ExpectedDigest *digest;        /* what the patch itself must hash to; NULL = none */
    const ExpectedDigest *resultDigest;  /* what the patched package must hash to */
    long long resultSize;                /* the patched package's size; -1 = not known */
    const char *fetchName;               /* its name under /QV13/; NULL = name */
};

/* Fetches the patch plan names (at most its announced size) from item's local package,
 * proven against plan->digest when given, applies it beside the package and, when the result
 * matches plan->resultDigest, puts it in the package's place. Returns 1 when the package was
 * replaced; 0 after one "Error: " line, the package untouched, when the whole payload must be
 * fetched. */
int UPD_PatchPackage(const UpdateItem *item, const PatchPlan *plan);

#endif
