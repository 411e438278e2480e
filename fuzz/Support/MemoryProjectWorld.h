// One project of a device on memory stores, for targets that drive the
// downloaders and the head exchange: the descriptor, the hub it sends through
// (a RecordingHub or a hub derived from it) and what a descriptor takes.
// Made once per process; each target keeps its own world in a static.
#pragma once

#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"

#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"

#include <QDir>
#include <QJsonObject>
#include <QThreadPool>

#include <memory>
#include <optional>

namespace FuzzSupport {

// A device that belongs to no realm.
class NoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override
    {
        return std::nullopt;
    }
};

// The device's own key, the same in every run.
inline const PrivateKey& worldDeviceKey()
{
    static const PrivateKey key = fixedKey('d');
    return key;
}

template <class HubType = RecordingHub>
struct MemoryProjectWorld {
    // The project "fuzz" in a fresh directory named after the target.
    explicit MemoryProjectWorld(const QString& directoryName)
    {
        const QString root = FuzzFiles::freshDirectory(directoryName);
        QDir(root).mkpath("projects");
        descriptor = std::make_unique<ProjectDescriptor>(
            "fuzz", "", QDir(root).filePath("projects/p"), QDir(root).filePath("storeCleaner"), factory,
            QJsonObject{{"type", "Memory"}}, hub, QDir(QDir(root).filePath("projects")), settings, realms,
            StreamChunker::smallChunks(), std::nullopt, eventLog);
    }

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    HubType hub{worldDeviceKey(), map};
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}},
                         worldDeviceKey().publicKey(), std::make_shared<StoragePolicy>(0)};
    Settings::FromMap settings{{}};
    NoRealms realms;
    PylvanEventLog eventLog;
    std::unique_ptr<ProjectDescriptor> descriptor;
};

} // namespace FuzzSupport
