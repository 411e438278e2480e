#pragma once

#include <QMetaType>

// The element type of record fields that hold signed 64-bit integers.
class IntegerInfo {
};

Q_DECLARE_METATYPE(IntegerInfo)
