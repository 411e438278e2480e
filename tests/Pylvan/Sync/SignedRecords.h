#pragma once

// Heads and storage opt-ins signed at a chosen time, as a device whose clock
// showed that time would have made them.

#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace TestSupport {

// A time of day in UTC on a fixed day.
inline QDateTime utcAt(const QString& time)
{
    return QDateTime(QDate(2026, 3, 14), QTime::fromString(time, "HH:mm:ss.zzz"), Qt::UTC);
}

// The signature the key makes at the time over the record, whose own
// signature field must be empty.
inline Signature signatureAt(const ModelObject& unsignedRecord, const PrivateKey& key, const QDateTime& time)
{
    const QByteArray data = ModelToBix::convert(unsignedRecord, true);
    return Signature(time, key.publicKey().encode(), key.sign(Signature::digest(data, time)).toQByteArray(), {});
}

inline DeviceHead headAt(const PrivateKey& key, const Set<QByteArray>& ids, const QDateTime& time)
{
    DeviceHead head;
    head.versionIds(ids);
    head.signature(signatureAt(head, key, time));
    return head;
}

inline PersistentStoragePeer storagePeerAt(const PrivateKey& key, const QByteArray& uuid, qint64 enabled,
                                           const QDateTime& time, const Set<Extension>& extensions = {})
{
    PersistentStoragePeer peer(uuid, enabled, Signature(), extensions);
    peer.signature(signatureAt(peer, key, time));
    return peer;
}

// A version id: 64 bytes of the letter.
inline QByteArray versionId(char letter)
{
    return QByteArray(64, letter);
}

} // namespace TestSupport
