#pragma once

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/PacketConnecting.h"

#include <QNetworkReply>
#include <QPointer>
#include <QUrl>

#include <memory>

class QNetworkReply;
class INetworkAccessManager;

namespace Web {
namespace Client {

// The dialling side's candidate: the handshake request goes out as the image
// body of one POST to the prefix URL, and the answer's image carries the
// response and its Location the session URL.
class Connecting : public Packet::Connecting {
    Q_OBJECT
public:
    // Posts the opening request at once. The own key and the manager must
    // outlive the candidate.
    Connecting(const QUrl& url, INetworkAccessManager& manager, const PrivateKey& own, const PublicKey& peer,
               QObject* parent = nullptr);
    ~Connecting() override;

    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // 0 for this candidate, 1 for another tunnel candidate, -1 otherwise.
    int compare(const Packet::Connecting& other) const override;
    // Meaningful after success only.
    QByteArray session() const override;
    PeerKey peerKey() const override;

    // Empty until success.
    const QUrl& sessionUrl() const { return _sessionUrl; }

    // The handshake result of an opening answer's body (an image of the
    // response) and its Location, which becomes the session URL. Throws
    // RuntimeException for a body that is no whole, valid response and for
    // an absent or invalid Location; the session URL is then untouched.
    static std::unique_ptr<Handshake::Result> readAnswer(const Handshake::Initiator& initiator,
                                                         const QByteArray& body, const QByteArray& location,
                                                         QUrl& sessionUrl);

private slots:
    void replyFinished();

private:
    Handshake::Initiator _initiator;
    INetworkAccessManager& _manager;
    // The opening post: it stays a child of the manager that made it, so
    // that it never outlives that manager (which deletes it at the latest).
    QPointer<QNetworkReply> _reply;
    QUrl _sessionUrl;
    std::unique_ptr<Handshake::Result> _result;
};

} // namespace Client
} // namespace Web
