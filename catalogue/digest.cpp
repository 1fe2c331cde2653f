/* digest.cpp: reads an item's local copy in 16 KiB pieces and stores its MD5 digest.
 * A copy that cannot be opened is "missing"; a read error ends the file early. */
#include "catalogue/digest.h"

#include <stdio.h>

#include "base/console.h"
#include "catalogue/catalogue.h"
#include "catalogue/md5.h"

enum { DIGEST_READ_SIZE = 16384 };

int UPD_DigestLocalFile(UpdateItem *item)
{
    FILE *file = fopen(item->localPath, "rb");
    if (file == NULL) return 0;
    /* The stream's own buffer would only add a copy: every read is a whole 16 KiB. */
    setvbuf(file, NULL, _IONBF, 0);

    unsigned char buffer[DIGEST_READ_SIZE];
    MD5Context context;
    MD5Init(&context);
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) MD5Update(&context, buffer, got);
    fclose(file);

    unsigned char digest[UPD_DIGEST_SIZE];
    MD5Final(digest, &context);
    for (int i = 0; i < UPD_DIGEST_SIZE; i++) {
        item->localDigest[i] = digest[i];
        if (upd_options.showFile) UPD_Print("%02x", digest[i]);
    }
    if (upd_options.showFile) {
        UPD_Print("  %s", item->localPath);
        UPD_Print("\n");
    }
    return 1;
}
