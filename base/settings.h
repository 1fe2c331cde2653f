/* settings.h: the values fixed when the updater is built (see the CMake cache variables of
 * the same names). Defined in settings.cpp, the one place the build's definitions reach. */
#ifndef QV_SETTINGS_H
#define QV_SETTINGS_H

/* Host (optionally ":port") of the update server. */
extern const char UPD_UPDATE_HOST[];

/* The publisher's minisign public key (the base64 line of minisign.pub); "" = none, and
 * then no installer runs. */
extern const char UPD_PUBLISHER_KEY[];

/* Seconds without a received byte after which a transfer fails. */
extern const long UPD_STALL_SECONDS;

#endif
