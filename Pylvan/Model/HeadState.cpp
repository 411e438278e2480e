#include "Pylvan/Model/HeadState.h"

#include "Pylvan/Model/PersistentStoragePeers.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Serialization/ModelFromBix.h"

namespace {

// The record the bytes hold with its type identifier, or T() for anything else.
template <typename T>
T read(const QByteArray& bytes)
{
    const ModelObject record = ModelFromBix::read(T::objectInfo(), bytes, true);
    if (record.constData()->typeId() != T::Type)
        return T();
    return T(static_cast<const typename T::Data*>(record.constData().get()));
}

} // namespace

QString HeadState::persistentStoragePeersExtension()
{
    return QStringLiteral("PersistentStoragePeers");
}

Set<PersistentStoragePeer> HeadState::persistentStoragePeers() const
{
    // Sorted, so that every device reads the same extension when a peer sent several.
    for (const QByteArray& element : extensions().sorted()) {
        const Extension extension = read<Extension>(element);
        if (extension.name() == persistentStoragePeersExtension())
            return read<PersistentStoragePeers>(extension.value()).entries();
    }
    return Set<PersistentStoragePeer>();
}
