#pragma once

#include "EventLoop.h"
#include "SessionHub.h"

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <QThreadPool>


// One device of a transport test: a protocol map serving the test
// procedures, a session hub and a name client whose public address the test
// sets through a signed answer.
class TcpDevice {
public:
    TcpDevice();
    ~TcpDevice();

    // Makes the name client believe the device is seen at that address.
    void learnPublicAddress(const QUrl& address);

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    SessionHub hub{map};
    PrivateKey nameServer = PrivateKey::random();
    Set<PublicKey> trusted{nameServer.publicKey()};
    NameClient nameClient{hub, trusted, nullptr, new NetworkMonitor};
};
