#pragma once

#include "Wemba/HTTP/Status.h"

#include <QMap>
#include <QString>
#include <QVariant>

namespace HTTP {
namespace JSON {

// An error that carries its own problem-document members. The status is held
// by value, so an error built from a temporary status stays valid once thrown.
class Error : public HTTP::Error {
public:
    Error(const Status& status, const QMap<QString, QVariant>& elements);
    // Status 500.
    explicit Error(const QMap<QString, QVariant>& elements);

    const Status& status() const override { return _status; }
    // The element "title" as text, "" without one.
    QString description() const override;

    const QMap<QString, QVariant>& elements() const { return _elements; }

private:
    Status _status;
    QMap<QString, QVariant> _elements;
};

} // namespace JSON
} // namespace HTTP
