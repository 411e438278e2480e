#pragma once

#include "Wemba/Model/Record.h"

// The record without fields: the request or result of procedures that carry nothing.
#define PYLVAN_NONE_FIELDS(F)

class PylvanNone : public Record<PylvanNone> {
    WEMBA_RECORD(PylvanNone, PYLVAN_NONE_FIELDS)
};

Q_DECLARE_METATYPE(PylvanNone)
