#pragma once

#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

// Decodes Bix bytes as a T: the record, or T() when they hold something else.
template <typename T>
T readRecord(const QByteArray& bytes, bool withTypeIdentifier)
{
    const ModelObject record = ModelFromBix::read(T::objectInfo(), bytes, withTypeIdentifier);
    if (record.constData()->typeId() != T::Type)
        return T();
    return T(static_cast<const typename T::Data*>(record.constData().get()));
}

// A record written with its type identifier and read back.
template <typename T>
T roundTrip(const T& record)
{
    return readRecord<T>(ModelToBix::convert(record, true), true);
}
