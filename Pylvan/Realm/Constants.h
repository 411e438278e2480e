#pragma once

// Limits of the realm code. None of them is part of a format: changing one
// changes what this device accepts, not what it writes.

#include <QtGlobal>

namespace Realm::Constants {

// The most persistent peers a client configuration may list. The device
// takes one lease per listed peer and keeps connecting to each, so a realm
// must not be able to make it hold unbounded leases; a configuration that
// lists more is refused as a whole.
inline constexpr int maxPersistentPeers = 10000;

// The largest address book this device reads, as the realm's answer or as
// the cached "address_book.json", in bytes. A larger one is refused whole and
// the book held before is kept.
inline constexpr qint64 maxAddressBookBytes = qint64(64) * 1024 * 1024;
// The most entries an address book may hold, and the most device keys one
// entry may list; a book with more is refused whole.
inline constexpr int maxAddressBookEntries = 100000;
inline constexpr int maxDeviceKeysPerEntry = 1000;

// How long a realm client waits for the connection to its realm: the
// address-book fetch gives up after it, and guest invitations queued while
// the realm is not connected go out when it has passed since the latest.
inline constexpr int connectionWaitMs = 15000;

// The longest user name the realm server's user registry takes, in
// characters; a longer one is refused. (E-mail addresses are held to 254
// characters by their check.)
inline constexpr int maxUserNameLength = 1024;

// The largest request a realm may push to this device's realm client
// service, in bytes; a larger one is refused before it is read.
inline constexpr int maxPushedRequestBytes = 1024 * 1024;
// The most entries one answer of the event-log procedure holds: the earliest
// after its start.
inline constexpr int maxEventLogAnswerEntries = 10000;

} // namespace Realm::Constants

namespace Realm::Constants {

// The hosts of the realm administration web service, where a realm's
// download page lives ("https://<host>/binaries/<realm uuid>/"); the setting
// "staging" picks the second. A realm server hands the page's URL to its
// devices, which show it as it is.
inline constexpr char administrationHost[] = "admin.pylvan.net";
inline constexpr char stagingAdministrationHost[] = "admin.staging.pylvan.net";

} // namespace Realm::Constants
