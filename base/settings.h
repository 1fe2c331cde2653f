/* settings.h: the values fixed when the updater is built (see the CMake cache variables of
 * the same names). Defined in settings.cpp, the one place the build's definitions reach. */
#ifndef QV_SETTINGS_H
#define QV_SETTINGS_H

#include <stddef.h>

/* Hosts (each optionally ":port") of the update server, separated by commas; the first is
 * the primary. */
extern const char UPD_UPDATE_HOST[];

/* Scheme of every address of the update server: "http" or "https". */
extern const char UPD_UPDATE_SCHEME[];

/* The certificate authorities (PEM, UPD_CA_PEM_SIZE bytes, NUL after them) that alone are
 * trusted over https; UPD_CA_PEM_SIZE 0 = none given: the system's store is trusted. */
extern const unsigned char UPD_CA_PEM[];
extern const size_t UPD_CA_PEM_SIZE;

/* The publisher's minisign public key (the base64 line of minisign.pub); "" = none, and
 * then no installer runs. */
extern const char UPD_PUBLISHER_KEY[];

/* 1 when the build refuses a server that offers no signed release manifest; 0 when such a
 * server is used as before unless one was seen here. */
extern const int UPD_REQUIRE_MANIFEST;

enum {
    /* bytes of a path the updater builds, NUL included: a user's temporary folder may be
     * far longer than Windows' MAX_PATH, and each of its characters up to 3 bytes of UTF-8 */
    UPD_PATH_CAPACITY = 1024,
    UPD_ADDRESS_CAPACITY = 4000 /* bytes of an address of the update server, NUL included */
};

/* Writes the index-th host of UPD_UPDATE_HOST (0 = the primary) into host, capacity bytes.
 * 1 when there is one, 0 past the last. */
int UPD_UpdateHost(int index, char *host, int capacity);

/* Writes the primary update server's address of file ("SCHEME://HOST/QV13/file") into
 * address, which holds UPD_ADDRESS_CAPACITY bytes. */
void UPD_ServerAddress(char *address, const char *file);

/* Seconds without a received byte after which a transfer fails. */
extern const long UPD_STALL_SECONDS;

#endif
