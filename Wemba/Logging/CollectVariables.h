#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

// Pairs the source text of a log call's value expressions with their values.
class _CollectVariables {
public:
    explicit _CollectVariables(const char* names) : _names(QString::fromLatin1(names)) {}

    template <typename... Values>
    QMap<QString, QVariant> operator()(const Values&... values) const
    {
        return call(QList<QVariant>{QVariant::fromValue(values)...});
    }

    // Names beyond the number of values are ignored.
    QMap<QString, QVariant> call(const QList<QVariant>& values) const;

private:
    QString _names;
};
