#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/List.h"

#include <QByteArray>

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

// The first exchange of every connection: one request from the connecting
// device (the initiator) and one response from the accepting one (the
// receiver). It authenticates both static device keys, draws fresh ephemeral
// keys, agrees on the cipher of the connection and leaves both sides with the
// same two transcripts, one per direction. The classes do no I/O: they read
// from and write to the caller's buffers.
namespace Handshake {

using Extension = quint64;
// Extension, mandatory flag, value.
using Header = std::tuple<Extension, bool, QByteArray>;

// The extension that carries the cipher offer (request) and choice (response).
inline constexpr Extension cipherExtension = 0;

struct Result {
    // The other side's static key.
    PublicKey remoteKey;
    // Squeezed by the sending direction; equals the other side's receiveSponge.
    Sponge sendSponge;
    Sponge receiveSponge;
    // The 8 bytes drawn by the initiator, echoed by the receiver.
    QByteArray handshakeId;
    // Empty when no cipher was agreed: the connection then uses the legacy
    // SymmetricKey framing.
    std::optional<AuthenticatedEncryption::Cipher> cipher;
    // The receiver's response, to be sent; null for the initiator.
    QByteArray response;
};

// Thrown while the buffer does not yet hold the whole message; the buffer is
// left untouched, so decoding can be tried again when more bytes arrived.
class Incomplete : public RuntimeException {
    WEMBA_EXCEPTION_BODY(Incomplete, RuntimeException)
};

class Initiator {
public:
    // The caller keeps staticKey alive for the life of the initiator.
    Initiator(const PrivateKey& staticKey, const PublicKey& remoteKey, PrivateKey ephemeralKey);

    // The request; each call draws a new handshake identifier.
    QByteArray encodeRequest() const;
    // Reads the response from the front of the buffer and removes exactly its
    // bytes; what follows stays in the buffer.
    Result decodeResponse(QByteArray& buffer) const;

private:
    // The initiator's transcript, closed between the calls and opened once
    // for each: encodeRequest leaves it at the transcript after the two
    // secrets of the initiator's own keys with the remote key, which the
    // response starts from too, so that decodeResponse does not compute the
    // same two shared secrets again. It has a scratch state for the block
    // keys in the same buffer. A decoded response releases it, still open;
    // a later call starts a new one. Copies of the initiator share it; they
    // have the same keys.
    struct Kept {
        std::mutex mutex;
        std::optional<Sponge> transcript;
        // Whether transcript holds that second transcript.
        bool second = false;
        // Whether transcript was released (it is then only destroyed).
        bool released = false;
        // The transcript, made anew when there is none or it was released.
        Sponge& current();
    };

    const PrivateKey& _staticKey;
    PrivateKey _ephemeralKey;
    PublicKey _remoteKey;
    std::shared_ptr<Kept> _kept;
};

class Receiver {
public:
    // The caller keeps staticKey alive for the life of the receiver.
    explicit Receiver(const PrivateKey& staticKey);

    // Reads a request from the front of the buffer, removes exactly its bytes
    // and returns the result with the response to send.
    Result decodeRequest(QByteArray& buffer) const;

private:
    const PrivateKey& _staticKey;
};

QByteArray encodeHeaders(const List<Header>& headers);
// An empty input gives the empty list; bytes after the list are ignored.
List<Header> decodeHeaders(const QByteArray& bytes);

} // namespace Handshake
