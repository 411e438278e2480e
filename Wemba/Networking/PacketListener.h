#pragma once

#include <QObject>
#include <QSet>
#include <QUrl>

namespace Packet {

// Accepts incoming connections of one transport and hands each candidate to
// the hub.
class Listener : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Listener() override;

    // The URLs under which the listener can be reached now.
    virtual QSet<QUrl> addresses() const = 0;
};

} // namespace Packet
