#pragma once

#include <QMetaType>
#include <QSet>

// The Qt metatype ids of all record types, so that a QVariant can be
// recognised as holding a record. Filled during static initialisation, read
// afterwards.
class ModelInfoRegistry {
public:
    static QSet<int>& _types();

    // Registers T (declared with Q_DECLARE_METATYPE) and notes it as a record type.
    template <typename T>
    static int registerType()
    {
        static_assert(QMetaTypeId2<T>::Defined, "record classes need Q_DECLARE_METATYPE");
        const int id = qRegisterMetaType<T>();
        _types().insert(id);
        return id;
    }
};
