#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

// What a key-listing request asks for: the whole key set of a version or its
// difference. Carried in DeltaIterator requests; serving sides do not read it.
enum class DeltaType : quint64 { Full = 0, Diff = 1 };

WEMBA_ENUM_NAMES(DeltaType, "Full", "Diff")
Q_DECLARE_METATYPE(DeltaType)
