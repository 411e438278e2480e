#pragma once

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/RPC/EssentialService.h"
#include "Wemba/Networking/RPC/Sender.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

class NetworkMonitor;

// Learns the address under which other devices see this one by asking name
// servers, and believes only answers signed by a trusted name-server key.
// Keeps the trusted name servers leased (the hub's trusted peers), asks
// every name server that connects while no address is known, and a random
// connected one every 15 minutes and on every network change. Lives on the
// hub's thread.
class NameClient : public QObject {
    Q_OBJECT
public:
    // The interval of the repeated question.
    static constexpr int requeryIntervalMs = 900000;

    // The trusted keys are read at every answer, so later additions count.
    // Without a monitor, the system's is used; a given one is adopted.
    NameClient(RPC::Hub& hub, Set<PublicKey>& trustedKeys, QObject* parent, NetworkMonitor* monitor = nullptr);
    ~NameClient() override;

    // The last accepted address when its scheme is "tcp", "tls", "udp" or
    // "http"; empty otherwise and while none is known.
    QUrl currentAddress() const;

    const QTimer& timer() const { return _timer; }

signals:
    // After every accepted answer, also when the address is unchanged.
    void addressUpdated(const QUrl& address) const;

public slots:
    void onConnected(const PeerKey& peer);
    void onTimeout();
    void onResponse(const NameResponse& response);

private:
    void ask(const PeerKey& server);

    RPC::Hub& _hub;
    RPC::EssentialService<NameService> _service;
    RPC::Sender<NameClient> _sender;
    NetworkMonitor* _monitor;
    Set<PublicKey>& _trustedKeys;
    QTimer _timer;
    QUrl _address;
};
