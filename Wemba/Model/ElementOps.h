#pragma once

#include "Wemba/Model/Compare.h"
#include "Wemba/Model/ModelObject.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>

#include <type_traits>

// How set and list elements are ordered, compared and put into a QVariant:
// bytes and strings sort by their own operator< but compare shorter first
// (cmp), integers by value, records by the record comparison. Other types sort
// with operator< and convert with QVariant::fromValue.
template <typename T, typename = void>
struct ElementOps {
    static bool less(const T& a, const T& b) { return a < b; }
    static int compare(const T& a, const T& b, ModelObject::Equals*) { return a < b ? -1 : (b < a ? 1 : 0); }
    static QVariant toVariant(const T& value) { return QVariant::fromValue(value); }
};

template <>
struct ElementOps<qint64> {
    static bool less(qint64 a, qint64 b) { return a < b; }
    static int compare(qint64 a, qint64 b, ModelObject::Equals*) { return a < b ? -1 : (b < a ? 1 : 0); }
    static QVariant toVariant(qint64 value) { return QVariant(qlonglong(value)); }
};

template <>
struct ElementOps<QString> {
    static bool less(const QString& a, const QString& b) { return a < b; }
    static int compare(const QString& a, const QString& b, ModelObject::Equals*) { return cmp<QString>(a, b); }
    static QVariant toVariant(const QString& value) { return QVariant(value); }
};

template <>
struct ElementOps<QByteArray> {
    static bool less(const QByteArray& a, const QByteArray& b) { return a < b; }
    static int compare(const QByteArray& a, const QByteArray& b, ModelObject::Equals*)
    {
        return cmp<QByteArray>(a, b);
    }
    static QVariant toVariant(const QByteArray& value) { return QVariant(value); }
};

// All invalid date-times are equal and come before every valid one; valid
// ones compare as instants.
template <>
struct ElementOps<QDateTime> {
    static int compare(const QDateTime& a, const QDateTime& b, ModelObject::Equals*)
    {
        if (!a.isValid() || !b.isValid())
            return a.isValid() == b.isValid() ? 0 : (a.isValid() ? 1 : -1);
        const qint64 ma = a.toMSecsSinceEpoch();
        const qint64 mb = b.toMSecsSinceEpoch();
        return ma < mb ? -1 : (mb < ma ? 1 : 0);
    }
    static bool less(const QDateTime& a, const QDateTime& b) { return compare(a, b, nullptr) < 0; }
    static QVariant toVariant(const QDateTime& value) { return QVariant(value); }
};

template <typename R>
struct ElementOps<R, std::enable_if_t<std::is_base_of<ModelObject, R>::value>> {
    static bool less(const ModelObject& a, const ModelObject& b) { return a.compare(b) < 0; }
    static int compare(const ModelObject& a, const ModelObject& b, ModelObject::Equals* visited)
    {
        return a.compare(b, visited);
    }
    static QVariant toVariant(const ModelObject& value) { return QVariant(value); }
};
