// The project data model: the immutable directory tree of a version (Entry,
// File, Dir), its stored forms (ArchivedEntry, ArchivedFile, ArchivedDir) and
// listings (Listing) with the EntryMapCache that stores and loads them, and the
// version, delta, head and storage-peer records that devices exchange
// (ProjectVersionObject, VersionId, DeviceHead, HeadState, DeltaIterator,
// PersistentStoragePeer). A tree is read from its stored listing and changed
// on a copy that the caller holds alone:
//   DirPtr root = Dir::deserialize(rootKey, EntryMapCache(metadata, metacontent));
//   DirPtr copy = root->copyDir();
//   copy->update(path, operation, entry, time);
// Include this header to use the records by name.
//
#pragma once

#include "Pylvan/Model/DeltaIterator.h"
#include "Pylvan/Model/DeltaIteratorResult.h"
#include "Pylvan/Model/DeltaSizeRequest.h"
#include "Pylvan/Model/DeltaType.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Model/HeadStateRequest.h"
#include "Pylvan/Model/Listing.h"
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Pylvan/Model/PersistentStoragePeers.h"
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Pylvan/Model/ProjectVersionObject.h"
#include "Pylvan/Model/VersionDeltaSize.h"
#include "Pylvan/Model/VersionId.h"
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
