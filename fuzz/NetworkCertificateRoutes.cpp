// Sends arbitrary certificate bodies and Accept/Content-Type headers through
// the command API's network router over a real certificate database: PUT
// /network/peers/:key/certificate, then GET of the same key's certificate.
// Input: byte 0 picks the Content-Type (the four the route takes, one it
// refuses, or text from the input), byte 1 the Accept header (none, the
// three it serves, a browser's list, or text from the input), byte 2 the
// body's kind: the raw rest, its base64url, the type identifier of a
// certificate before the rest, a valid signed certificate with the rest's
// bytes flipped into it (as bytes or text), or that certificate truncated.
// Every answer must be one of the route's statuses; a 200 must leave a
// certificate that passes its own verification stored and readable.
#include "Pylvan/CommandServer/NetworkRouter.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/FuzzScript.h"
#include "fuzz/Support/RecordingHub.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>

namespace {

using FuzzSupport::check;

const PrivateKey& fuzzPeerKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('p');
    return key;
}

// A valid certificate of the fuzz peer, as Bix with its type identifier;
// fresher with every call so that the database may take it.
QByteArray signedPeerCertificate(qint64 secondsAfter)
{
    PeerCertificate certificate(fuzzPeerKey().publicKey().encode(), QStringLiteral("peer"), QString(),
                                QDateTime::fromSecsSinceEpoch(1700000000 + secondsAfter, Qt::UTC), QByteArray("protocols"),
                                Set<QString>{QStringLiteral("tcp://192.0.2.1:1")}, {}, QByteArray());
    certificate.sign(fuzzPeerKey());
    return ModelToBix::convert(certificate, true);
}

struct NetworkWorld {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub{FuzzSupport::fixedKey('d'), map};
    CertificateDatabase certificates;
    HTTP::Dispatcher dispatcher;
    qint64 generation = 0;

    NetworkWorld()
    {
        dispatcher.insert(QStringLiteral("network"),
                          std::make_unique<CommandServer::NetworkRouter>(certificates, hub, nullptr));
    }
};

NetworkWorld* networkWorld = nullptr;

qunique_ptr<HTTP::Response> ask(HTTP::Method method, const QByteArray& target, const HTTP::Headers& headers,
                                const QByteArray& body)
{
    QBuffer device;
    device.setData(body);
    device.open(QIODevice::ReadOnly);
    const QUrl url = QUrl::fromEncoded("http://h" + target);
    qunique_ptr<HTTP::Response> response =
        networkWorld->dispatcher.dispatch(HTTP::Request(method, url, HTTP::Path(url), headers, QHostAddress::LocalHost, device));
    check(response != nullptr, "no response");
    QElapsedTimer timer;
    timer.start();
    while (!response->isReady() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    check(response->isReady(), "response not ready");
    return response;
}

void writeSeeds(const QString& directory)
{
    const QByteArray valid = signedPeerCertificate(0);
    FuzzFiles::writeFile(QDir(directory).filePath("text"), QByteArray("\0\0\1", 3) + valid);
    FuzzFiles::writeFile(QDir(directory).filePath("bytes"), QByteArray("\2\1\0", 3) + valid);
    FuzzFiles::writeFile(QDir(directory).filePath("flipped"), QByteArray("\1\2\3", 3) + "\x05\x41\x30\x42");
    FuzzFiles::writeFile(QDir(directory).filePath("truncated"), QByteArray("\2\0\4", 3) + "\x40");
    FuzzFiles::writeFile(QDir(directory).filePath("json"), QByteArray("\4\3\0", 3) + "{}");
    FuzzFiles::writeFile(QDir(directory).filePath("own-types"),
                         QByteArray("\5\5\2", 3) + "text/plain;q=0.5\n*/*, text/plain\nabc");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    networkWorld = new NetworkWorld;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::Script script(data, size);
    const unsigned typeByte = script.byte();
    const unsigned acceptByte = script.byte();
    const unsigned bodyByte = script.byte();
    QByteArray rest = script.bytes(unsigned(size));
    // Header texts from the input: the rest's lines, when the bytes ask for them.
    const QList<QByteArray> lines = rest.split('\n');
    QByteArray ownType = lines.value(0);
    QByteArray ownAccept = lines.value(1);
    if (typeByte % 6 == 5 || acceptByte % 6 == 5)
        rest = lines.mid(2).join('\n');

    static const QList<QByteArray> types{"text/plain", "text/plain; charset=utf-8", "application/octet-stream", "*/*",
                                         "application/json"};
    HTTP::Headers putHeaders;
    if (typeByte % 6 == 5)
        putHeaders += HTTP::Header::ContentType(ownType);
    else if (!(typeByte & 0x80))
        putHeaders += HTTP::Header::ContentType(types[int(typeByte % 6 % types.size())]);

    const qint64 fresh = ++networkWorld->generation;
    const QByteArray valid = signedPeerCertificate(fresh);
    QByteArray body;
    switch (bodyByte % 6) {
    case 0:
        body = rest;
        break;
    case 1:
        body = toBase64Url(rest).toUtf8();
        break;
    case 2:
        body = valid.left(16) + rest;
        break;
    case 3:
    case 4: {
        QByteArray flipped = valid;
        for (int i = 0; i + 1 < rest.size(); i += 2)
            flipped[quint8(rest[i]) % flipped.size()] = rest[i + 1];
        body = bodyByte % 6 == 3 ? flipped : toBase64Url(flipped).toUtf8();
        break;
    }
    default: {
        const QByteArray truncated = valid.left(rest.isEmpty() ? 0 : quint8(rest[0]) % valid.size());
        body = (bodyByte & 0x40) ? toBase64Url(truncated).toUtf8() : truncated;
        break;
    }
    }

    const QByteArray key = fuzzPeerKey().publicKey().encodeBase64().toUtf8();
    const QByteArray target = (bodyByte & 0x80) ? QByteArray("/network/peers/") + toBase64Url(rest.left(33)).toUtf8() +
                                                      "/certificate"
                                                : "/network/peers/" + key + "/certificate";
    const int before = networkWorld->certificates.size();
    {
        const qunique_ptr<HTTP::Response> put = ask(HTTP::Method::PUT, target, putHeaders, body);
        const int status = put->status().code();
        check(status == 200 || status == 400 || status == 500, "PUT answered outside its statuses");
        if (status == 200) {
            const PeerCertificate stored = networkWorld->certificates.getCertificate(fuzzPeerKey().publicKey());
            check(!stored.isEmpty() && stored.verify(), "a 200 without a valid stored certificate");
        } else {
            check(networkWorld->certificates.size() == before, "a refused certificate was stored");
        }
    }

    static const QList<QByteArray> accepts{"application/octet-stream", "text/plain", "*/*",
                                           "text/html,application/xhtml+xml,*/*;q=0.8"};
    HTTP::Headers getHeaders;
    if (acceptByte % 6 == 5)
        getHeaders += HTTP::Header::Accept.pairWith(ownAccept);
    else if (acceptByte % 6 != 4)
        getHeaders += HTTP::Header::Accept.pairWith(accepts[int(acceptByte % 6 % accepts.size())]);
    {
        const qunique_ptr<HTTP::Response> get = ask(HTTP::Method::GET, target, getHeaders, QByteArray());
        const int status = get->status().code();
        check(status == 200 || status == 400 || status == 404 || status == 406, "GET answered outside its statuses");
        if (!networkWorld->certificates.getCertificate(fuzzPeerKey().publicKey()).isEmpty() && !(bodyByte & 0x80))
            check(status != 404, "a stored certificate not found");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
