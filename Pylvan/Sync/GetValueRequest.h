#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <tuple>

// The request of SynchronizationService2::GetValue: the bare 16-byte project
// uuid, the store selector and the key. On the wire the three follow one
// another with nothing around them: each byte array as a varint length and
// its bytes, the selector as a zigzag varint (Serialization::For<std::tuple>).
// Bytes after the key are ignored.
using GetValueRequest = std::tuple<QByteArray, qint64, QByteArray>;
