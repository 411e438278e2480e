/*
 * Orders strings and byte arrays by size before content, so "b" comes before "aa".
 */
#pragma once

#include <QByteArray>
#include <QString>

#include <cstring>

// The comparison order of field values: shorter first, then by content.
template <typename T>
int cmp(const T& a, const T& b);

template <>
inline int cmp<QString>(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return QString::compare(a, b, Qt::CaseSensitive);
}

template <>
inline int cmp<QByteArray>(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    if (a.isEmpty())
        return 0;
    // The sizes are equal here, so one length serves both; bytes compare as unsigned values.
    return std::memcmp(a.constData(), b.constData(), size_t(a.size()));
}
