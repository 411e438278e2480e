#pragma once

#include "Pylvan/DeltaIterator.h"
#include "Pylvan/DeltaIteratorResult.h"
#include "Pylvan/DeltaSizeRequest.h"
#include "Pylvan/DeltaType.h"
#include "Pylvan/DeviceHead.h"
#include "Pylvan/HeadState.h"
#include "Pylvan/HeadStateRequest.h"
#include "Pylvan/Listing.h"
#include "Pylvan/PersistentStoragePeer.h"
#include "Pylvan/PersistentStoragePeers.h"
#include "Pylvan/ProjectVersionInfo.h"
#include "Pylvan/ProjectVersionObject.h"
#include "Pylvan/VersionDeltaSize.h"
#include "Pylvan/VersionId.h"
#include "Wemba/Util/Enum.h"

// The project data model's records, enums and procedure names. Its source
// file registers the records' types and type identifiers, and the names of
// the procedures of the synchronization, statistics, quick-share, realm,
// realm client and file-lock services, during static initialisation.

// The kind of a listing row, by name.
using ListEntryType = Listing::Type;
WEMBA_ENUM_NAMES(ListEntryType, "DirType", "FileType")

namespace EntryModel {

// Fills the name tables of the enums the model uses. Static initialisation
// calls it; main calls it again first thing, which also keeps the model's
// registrations in a program that links the daemon's library statically.
void initialize();

} // namespace EntryModel
