#pragma once

#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// The persistent storage peers of a project, as one HeadState extension
// carries them between devices. The entries are not validated here.
#define PERSISTENT_STORAGE_PEERS_FIELDS(F) F(entries, Set<PersistentStoragePeer>)

class PersistentStoragePeers : public Record<PersistentStoragePeers> {
    WEMBA_RECORD(PersistentStoragePeers, PERSISTENT_STORAGE_PEERS_FIELDS)

public:
    explicit PersistentStoragePeers(const Set<PersistentStoragePeer>& entriesValue) { entries(entriesValue); }
};

Q_DECLARE_METATYPE(PersistentStoragePeers)
