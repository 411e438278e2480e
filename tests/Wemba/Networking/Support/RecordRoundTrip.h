#pragma once

#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QByteArray>

// Helpers of the record tests.
namespace RecordRoundTrip {

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// The record written as Bix with its type identifier and read back.
template <typename T>
T roundTrip(const T& record)
{
    const ModelObject read = ModelFromBix::read(T::objectInfo(), ModelToBix::convert(record, true), true);
    EXPECT_EQ(read.constData()->typeId(), T::Type);
    return T(static_cast<const typename T::Data*>(read.constData().get()));
}

} // namespace RecordRoundTrip
