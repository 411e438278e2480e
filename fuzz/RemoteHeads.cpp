// Hands a project descriptor the heads a peer could send: each part of the
// input is read as a HeadState payload (as a head exchange answer arrives)
// and as a DeviceHead payload, and every head found goes to updateRemoteHead
// as it came and signed again by a second device or by this device, so that
// the bounds and the head log see valid signatures too. The descriptor holds
// one fixed project for the whole run. A head may be refused, never crash:
// a head that was taken must be the one the log gives back, this device's own
// head must be refused, and peers() must never name this device.
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/MemoryProjectWorld.h"
#include "fuzz/Support/RecordingHub.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QThreadPool>

namespace {

using FuzzSupport::check;

const PrivateKey& peerKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('p');
    return key;
}

struct World : FuzzSupport::MemoryProjectWorld<> {

    World() : MemoryProjectWorld("remoteHeads")
    {
    }
};

World& world()
{
    static World* instance = new World();
    return *instance;
}

void offer(const DeviceHead& head)
{
    ProjectDescriptor& descriptor = *world().descriptor;
    const bool own = head.deviceId() == FuzzSupport::worldDeviceKey().publicKey().encode();
    bool taken = false;
    try {
        descriptor.updateRemoteHead(head);
        taken = true;
    } catch (const Exception&) {
    }
    check(!(own && taken), "This device's own head was taken as a remote head");
    if (taken && head.isValid()) {
        const std::optional<PeerKey> device = PeerKey::from(head.deviceId(), std::nothrow);
        check(device.has_value(), "A taken head without a device key");
        const DeviceHead logged = descriptor.deviceHead(*device);
        check(logged.versionIds() == head.versionIds() || logged.signature().timestamp() >= head.signature().timestamp(),
              "A taken head is not the one the head log gives back");
    }
}

void offerAll(const DeviceHead& head)
{
    offer(head);
    if (head.versionIds().size() > 2 * ProjectDescriptor::maxRemoteHeadVersionIds)
        return;
    offer(DeviceHead::construct(peerKey(), head.versionIds()));
    offer(DeviceHead::construct(FuzzSupport::worldDeviceKey(), head.versionIds()));
}

void writeSeeds(const QString& directory)
{
    const DeviceHead one = DeviceHead::construct(peerKey(), {QByteArray(32, 'a')});
    const DeviceHead two = DeviceHead::construct(peerKey(), {QByteArray(32, 'b'), QByteArray(32, 'c')});
    const DeviceHead own = DeviceHead::construct(FuzzSupport::worldDeviceKey(), {QByteArray(32, 'd')});
    const HeadState state(QByteArray(32, 'h'), {one, own}, AccessControlListMember(), {});
    FuzzFiles::writeFile(QDir(directory).filePath("heads"),
                         FuzzFiles::join({RPC::Payload<HeadState>::encode(state),
                                          RPC::Payload<DeviceHead>::encode(two)}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const QByteArray& part : FuzzFiles::split(data, size, 4)) {
        try {
            for (const DeviceHead& head : RPC::Payload<HeadState>::decode(part).deviceHeads())
                offerAll(head);
        } catch (const Exception&) {
        }
        try {
            offerAll(RPC::Payload<DeviceHead>::decode(part));
        } catch (const Exception&) {
        }
    }
    ProjectDescriptor& descriptor = *world().descriptor;
    check(!descriptor.peers().contains(FuzzSupport::worldDeviceKey().publicKey()), "peers() names this device");
    (void)descriptor.headState(peerKey().publicKey());
    QCoreApplication::processEvents();
    return 0;
}
