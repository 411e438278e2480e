#pragma once

#include <QMetaType>

// The element type of record fields that hold date-times.
class DateTimeInfo {
};

Q_DECLARE_METATYPE(DateTimeInfo)
