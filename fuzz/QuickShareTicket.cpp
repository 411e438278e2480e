// Reads hostile bytes as quick-share tickets against a device that holds one
// project: deserialize, author and peerFilter either refuse with an exception
// or agree with each other.
//
// Input: byte 0 picks how the rest becomes a ticket: 0 the bytes themselves;
// 1 a payload signed into an envelope by a fixed key, so that the payload's
// binary JSON is read; 2 the parts (split by FuzzFiles' separator) creation
// time, expiration time, salt, path and filter bytes put into a signed payload
// that names the device's project under that salt, the path encrypted with
// the project's content key when bit 0 of byte 1 is set. Nothing may crash,
// hang or read past the input.
#include "fuzz/Support/QuickShareWorld.h"

#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

using FuzzSupport::check;

FuzzSupport::QuickShareWorld& quickShareTicketWorld()
{
    static auto* world = new FuzzSupport::QuickShareWorld(QStringLiteral("quickShareTicket"));
    return *world;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QByteArray quickShareTicketBinary(const QJsonArray& array)
{
    return QJsonDocument(array).toBinaryData();
}
#pragma GCC diagnostic pop

QByteArray quickShareTicketEnvelope(const QByteArray& payload)
{
    const PrivateKey& key = FuzzSupport::quickShareDeviceKey();
    return quickShareTicketBinary(
        QJsonArray{toBase64Url(payload), toBase64Url(key.sign(payload)), toBase64Url(key.publicKey().encode())});
}

QByteArray quickShareTicketFromParts(const QList<QByteArray>& parts, bool encryptPath)
{
    FuzzSupport::QuickShareWorld& w = quickShareTicketWorld();
    auto part = [&parts](int i) { return i < parts.size() ? parts.at(i) : QByteArray(); };
    const QByteArray salt = part(2);
    const QByteArray path = encryptPath ? w.project->store().contentKey()->encrypt(part(3)) : part(3);
    return quickShareTicketEnvelope(quickShareTicketBinary(
        QJsonArray{3, QString::fromUtf8(part(0)), QString::fromUtf8(part(1)),
                   toBase64Url(Hash(salt, 32, false).hash(w.project->uuid())), toBase64Url(salt), toBase64Url(path),
                   toBase64Url(part(4))}));
}

void quickShareTicketSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    const QByteArray sep = FuzzFiles::separator();
    const QByteArray filter = PeerFilter(Set<PeerKey>{FuzzSupport::fixedKey('a').publicKey()}, 0.001).serialize();
    const QList<QByteArray> seeds{
        QByteArray(1, '\0') + quickShareTicketEnvelope(quickShareTicketBinary(QJsonArray{3, "1", "2"})),
        QByteArray(1, '\1') + quickShareTicketBinary(QJsonArray{3, "1700000000000", "1900000000000", "aGFzaA",
                                                                "c2FsdHNhbHQ", "cGF0aA", "ZmlsdGVy"}),
        QByteArray("\2\1", 2) + "1700000000000" + sep + "4102444800000" + sep + "saltsalt" + sep + "/shared.bin" +
            sep + filter,
        QByteArray("\2\0", 2) + "-5" + sep + "+12" + sep + "" + sep + "garbage" + sep + "",
    };
    int index = 0;
    for (const QByteArray& seed : seeds)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(index++)), seed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(&quickShareTicketSeeds);
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    (void)quickShareTicketWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzSupport::QuickShareWorld& w = quickShareTicketWorld();
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QByteArray ticket;
    switch (data[0] % 3) {
    case 0:
        ticket = rest;
        break;
    case 1:
        ticket = quickShareTicketEnvelope(rest);
        break;
    default:
        ticket = quickShareTicketFromParts(FuzzFiles::split(data + 2, size - 2, 5), data[1] & 1);
        break;
    }

    std::optional<PeerKey> author;
    try {
        author = QuickShareTicket::author(ticket);
        (void)QuickShareTicket::peerFilter(ticket);
    } catch (const Exception&) {
    }
    try {
        const QuickShareTicket read = QuickShareTicket::deserialize(ticket, *w.database);
        check(author && read.author() == *author, "the full reader and the author reader disagree");
        check(read.projectUuid() == w.project->uuid(), "a ticket read for another project");
        check(read.peerFilter() == QuickShareTicket::peerFilter(ticket), "the two filter readers disagree");
        (void)read.isExpired(QDateTime::currentDateTimeUtc());
    } catch (const Exception&) {
    }
    return 0;
}
