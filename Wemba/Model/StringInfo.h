#pragma once

#include <QMetaType>

// The element type of record fields that hold strings.
class StringInfo {
};

Q_DECLARE_METATYPE(StringInfo)
