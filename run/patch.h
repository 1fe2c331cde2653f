/* patch.h: brings an outdated package up to date by a patch from its current version, when
 * the package's signature text offers one. */
#ifndef QV_PATCH_H
#define QV_PATCH_H

struct UpdateItem;

/* Fetches the patch of patchSize bytes (its announced size) from item's local package to the
 * version item->signature names, applies it beside the package and, when the result matches
 * that digest, puts it in the package's place. Returns 1 when the package was replaced; 0
 * after one "Error: " line, the package untouched, when the whole payload must be fetched. */
int UPD_PatchPackage(const UpdateItem *item, long long patchSize);

#endif
