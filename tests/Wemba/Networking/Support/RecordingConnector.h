/*
 * Notes each dialled URL in a list kept outside the connector, then lets a factory decide the
 * outcome; it can also flag its own destruction.
 */
#pragma once

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnector.h"

#include <QList>
#include <QUrl>

#include <functional>

// A connector that records every URL it is asked to dial and answers with
// what the test's factory makes (nothing by default).
class RecordingConnector : public Packet::Connector {
public:
    using Factory = std::function<std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        const QUrl&, const PeerKey&, QObject*)>;

    explicit RecordingConnector(QList<QUrl>* dialled = nullptr, Factory factory = {})
        : _dialled(dialled), _factory(std::move(factory))
    {
    }
    ~RecordingConnector() override
    {
        if (destroyed)
            *destroyed = true;
    }

    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                         const PeerKey& peer,
                                                                                         QObject* parent) override
    {
        // Recorded before the factory runs, so an attempt that ends in null is listed too.
        if (_dialled)
            _dialled->append(url);
        return _factory ? _factory(url, peer, parent) : nullptr;
    }

    // Optional; the flag must outlive the connector, because the destructor writes to it.
    bool* destroyed = nullptr;

private:
    // Not owned; when null, nothing is recorded.
    QList<QUrl>* _dialled;
    Factory _factory;
};
