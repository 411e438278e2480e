#pragma once

#include <QMetaType>

// The element type of record fields that hold byte arrays.
class ByteArrayInfo {
};

Q_DECLARE_METATYPE(ByteArrayInfo)
