// Feeds the HTTP tunnel client what a server answers. Byte 0 chooses the
// mode. Mode 0: the rest is a Location header and an opening body (split at
// the fuzzing separator), read as the answer to a fixed handshake request.
// Mode 1: the rest is the body of a session answer, opened as the client's
// connection opens it. Checks: only RuntimeException is thrown; an accepted
// opening has a valid, non-empty session URL and an 8-byte session
// identifier, and a refused one leaves the session URL untouched.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes a valid opening answer, answers
// without Location or with junk, and sealed session bodies, and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/SeededKey.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/Web/Client/Connecting.h"
#include "Wemba/Networking/Web/Decoder.h"
#include "Wemba/Networking/Web/Encoder.h"

#include <QDir>

namespace {

using FuzzSupport::check;
using FuzzSupport::seededKey;

struct World {
    PrivateKey client = seededKey('\x21');
    PrivateKey server = seededKey('\x42');
    // A fixed ephemeral key, so that a stored answer stays valid.
    Handshake::Initiator initiator{client, server.publicKey(), seededKey('\x63')};
    Sponge sponge{QByteArray(Sponge::seedBytes, '\x17'), false};
    Web::Encoder encoder{sponge, AuthenticatedEncryption::XChachaPoly};
    Web::Decoder decoder{sponge, AuthenticatedEncryption::XChachaPoly};
};

World& world()
{
    static World* made = new World;
    return *made;
}

void writeSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    World& w = world();
    QByteArray request = w.initiator.encodeRequest();
    const Handshake::Receiver receiver(w.server);
    const QByteArray answer = Steganography::obfuscate(receiver.decodeRequest(request).response);
    const QByteArray sep = FuzzFiles::separator();
    const QList<QByteArray> seeds{QByteArray(1, '\0') + "http://h:1/AAAAAAAAAAA" + sep + answer,
                                  QByteArray(1, '\0') + sep + answer,
                                  QByteArray(1, '\0') + "http://h:1/x" + sep + "junk",
                                  QByteArray(1, '\1') + w.encoder.encode("blablabla"),
                                  QByteArray(1, '\1') + w.encoder.encode("a packet")};
    for (int i = 0; i < seeds.size(); ++i)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(i)), seeds[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = [] {
        FuzzFiles::initialize(writeSeeds);
        return true;
    }();
    (void)initialised;
    if (size < 1)
        return 0;
    World& w = world();
    if ((data[0] & 1) != 0) {
        const QByteArray body(reinterpret_cast<const char*>(data + 1), int(size - 1));
        try {
            w.decoder.decode(body);
        } catch (const RuntimeException&) {
        }
        return 0;
    }
    const QList<QByteArray> parts = FuzzFiles::split(data + 1, size - 1, 2);
    const QByteArray location = parts.value(0);
    const QByteArray body = parts.value(1);
    const QUrl untouched(QStringLiteral("http://untouched/"));
    QUrl sessionUrl = untouched;
    try {
        const std::unique_ptr<Handshake::Result> result =
            Web::Client::Connecting::readAnswer(w.initiator, body, location, sessionUrl);
        check(result != nullptr, "an accepted answer without a result");
        check(sessionUrl.isValid() && !sessionUrl.isEmpty(), "an accepted answer without a session URL");
        check(result->handshakeId.size() == 8, "a session identifier of the wrong length");
    } catch (const RuntimeException&) {
        check(sessionUrl == untouched, "a refused answer changed the session URL");
    }
    return 0;
}
