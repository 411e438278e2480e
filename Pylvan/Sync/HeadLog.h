// Synchronization: what this device keeps per project of what every device
// published (HeadLog, kept in files by FileHeadLog) and which devices keep its
// content (PersistentStoragePeerStore, kept by FilePersistentStoragePeerStore).
// A loaded Project takes both interfaces:
//   FileHeadLog log(projectDir.filePath("headlog"), metaKey);
//   Project project(key, settings, store, peers, log);
// Beside them: the wire vocabulary of the synchronization procedures (the
// records, NetworkUuidHash naming a project between two devices, and the
// SynchronizationService / SynchronizationService2 procedure tables), and
// PeerStats, the per-peer "last seen" files.
//
#pragma once

#include "Pylvan/Model/DeviceHead.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"

// The record of every device's heads of one project: for each device the
// signed DeviceHeads it announced, newest last. A loaded project reads its own
// heads back from here and appends a new one whenever its heads change.
class HeadLog {
public:
    virtual ~HeadLog() = default;

    // The device's latest recorded head; the empty record when none is known.
    virtual DeviceHead head(const PeerKey& device) = 0;
    // Every head recorded for the device, newest first.
    virtual List<DeviceHead> history(const PeerKey& device) = 0;
    // The latest head of every device in the log.
    virtual Set<DeviceHead> deviceHeads() = 0;
    // Records the head of its signer. False, without writing, when the
    // device's recorded head was signed later or names the same ids. Throws
    // RuntimeException "Invalid DeviceHead given." for an invalid head and
    // for failures of the log's own storage.
    virtual bool updateHead(const DeviceHead& head) = 0;
};
