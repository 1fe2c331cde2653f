/* settings.cpp: the values fixed when the updater is built. Each build setting reaches the
 * code here and nowhere else. */
#include "base/settings.h"

#include <string.h>

#include "base/console.h"

#ifndef QV_UPDATE_HOST
#error "QV_UPDATE_HOST must be set by the build"
#endif
#ifndef QV_UPDATE_SCHEME
#error "QV_UPDATE_SCHEME must be set by the build"
#endif
#ifndef QV_PUBLISHER_KEY
#error "QV_PUBLISHER_KEY must be set by the build"
#endif
#ifndef QV_STALL_SECONDS
#error "QV_STALL_SECONDS must be set by the build"
#endif
#ifndef QV_REQUIRE_MANIFEST
#error "QV_REQUIRE_MANIFEST must be set by the build"
#endif

const char UPD_UPDATE_HOST[] = QV_UPDATE_HOST;
const char UPD_UPDATE_SCHEME[] = QV_UPDATE_SCHEME;
const char UPD_PUBLISHER_KEY[] = QV_PUBLISHER_KEY;
const long UPD_STALL_SECONDS = QV_STALL_SECONDS;
const int UPD_REQUIRE_MANIFEST = QV_REQUIRE_MANIFEST;

/* The bytes of QV_CA_FILE as the build wrote them (none without it), and a NUL. */
const unsigned char UPD_CA_PEM[] = {
#include "authorities.inc"
    0};
const size_t UPD_CA_PEM_SIZE = sizeof UPD_CA_PEM - 1;

int UPD_UpdateHost(int index, char *host, int capacity)
{
    const char *start = UPD_UPDATE_HOST;
    for (int i = 0; i < index; i++) {
        start = strchr(start, ',');
        if (start == NULL) return 0;
        start++;
    }
    int length = (int)strcspn(start, ",");
    UPD_FormatString(host, capacity, "%.*s", length, start);
    return length > 0;
}

void UPD_ServerAddress(char *address, const char *file)
{
    char host[UPD_ADDRESS_CAPACITY];
    UPD_UpdateHost(0, host, sizeof host);
    UPD_FormatString(address, UPD_ADDRESS_CAPACITY, "%s://%s/QV13/%s", UPD_UPDATE_SCHEME, host,
                     file);
}
