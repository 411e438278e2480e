// Feeds a peer's GetStatistics request, as the RPC layer hands it over, to
// the statistics server's check. The first byte picks the caller (the
// device the request was signed for, or another), the rest is the request's
// Bix payload. A payload that does not decode is refused by the decoder; a
// decoded request is answered empty, answered with the whole listing, or
// refused with "Invalid size byte array for public key" when its signer key
// is not 32 bytes. The listing goes only to a trusted signer whose signature
// covers the caller's key followed by the server's.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes signed requests to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Statistics/StatisticsServer.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

// The server ('\x40'), the requester it expects ('\x41'), another caller
// ('\x42'), the trusted statistics key ('\x43') and an untrusted one ('\x44').
const PrivateKey& key(char seed)
{
    static std::map<char, PrivateKey> keys;
    auto found = keys.find(seed);
    if (found == keys.end())
        found = keys.emplace(seed, fixedKey(seed)).first;
    return found->second;
}

struct Server {
    std::unique_ptr<Settings> settings = Settings::fromMap({});
    StatisticsCollector collector{*settings, false};
    TrustedServicePublicKeys trusted{{key('\x43').publicKey()}, PublicKey()};
    StatisticsServer server{key('\x40').publicKey(), collector, trusted};
    Server() { collector.setStringStatistic(QStringLiteral("general.text"), QStringLiteral("grüße")); }
};

Server& server()
{
    static Server* made = new Server;
    return *made;
}

QString steady(QString listing)
{
    static const QRegularExpression runtime(QStringLiteral("^runtime\\.currentRuntime \\d+$"),
                                            QRegularExpression::MultilineOption);
    return listing.replace(runtime, QStringLiteral("runtime.currentRuntime 0"));
}

void checkInput(const QByteArray& input)
{
    if (input.isEmpty())
        return;
    const PeerKey caller = key((input[0] & 1) ? '\x42' : '\x41').publicKey();
    StatRequest request;
    try {
        request = RPC::Payload<StatRequest>::decode(input.mid(1));
    } catch (const Exception&) {
        return;
    }
    const Signature signature = request.tesmarSignature();
    StatResponse response;
    try {
        response = server().server.getStatistics(caller, request);
    } catch (const Exception& e) {
        check(e.message() == QLatin1String("Invalid size byte array for public key"), "an unexpected refusal");
        check(signature.publicKey().size() != 32, "a 32-byte signer key was refused");
        return;
    }
    check(signature.publicKey().size() == 32, "a signer key that is not 32 bytes was accepted");
    if (response.stats().isEmpty())
        return;
    check(signature.publicKey() == key('\x43').publicKey().encode(), "the listing went to an untrusted signer");
    check(signature.verify(caller.encode() + key('\x40').publicKey().encode()),
          "the listing went to a request not signed for this pair");
    check(steady(response.stats()) == steady(server().collector.getReadableStatistics(QString())),
          "the answer is not the listing");
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const QByteArray pair = key('\x41').publicKey().encode() + key('\x40').publicKey().encode();
    const QDateTime at(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC);
    auto write = [&](const char* name, char caller, const StatRequest& request) {
        FuzzFiles::writeFile(dir.filePath(QString::fromLatin1(name)),
                             QByteArray(1, caller) + RPC::Payload<StatRequest>::encode(request));
    };
    write("trusted", 0, StatRequest(Signature::sign(pair, key('\x43')), QString()));
    write("trusted-other-caller", 1, StatRequest(Signature::sign(pair, key('\x43')), QString()));
    write("untrusted", 0, StatRequest(Signature::sign(pair, key('\x44')), QStringLiteral("network.*")));
    write("empty", 0, StatRequest());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    FuzzFiles::initialize(writeSeeds);
    server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkInput(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
