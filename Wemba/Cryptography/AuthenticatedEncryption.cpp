/*
 * Encrypts and authenticates messages under one fixed key with a cipher chosen at construction.
 * The constructors lead to initialize, which checks the key length and puts the matching
 * implementation into _inner; later calls go through that pointer. The raw-pointer encrypt and
 * decrypt check nonce and input first, then turn a false from the implementation into a
 * RuntimeException, so the implementations can rely on those checks. The QByteArray overloads
 * allocate the output and pass through the same checks. Nonces are not remembered here: the caller
 * must not use one twice for encryption under the same key.
 */
#include "Wemba/Cryptography/AuthenticatedEncryption.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/RuntimeException.h"

#include <sodium.h>

#include <climits>

namespace {
// An empty view may carry no pointer; the duplex copies from it all the same.
const char* nonNull(const std::string_view& view)
{
    return view.data() ? view.data() : "";
}
} // namespace

// Adapts SymmetricKey to the Inner interface. It is apart from the libsodium ciphers because
// SymmetricKey takes int lengths and the tag size as an argument.
class AuthenticatedEncryption::KeccakImpl : public AuthenticatedEncryption::Inner {
public:
    explicit KeccakImpl(const ByteArray& key) : _key(key) {}

    bool encrypt(char* out, const QByteArray& nonce, const std::string_view& plaintext,
                 const std::string_view& associatedData) const override
    {
        // The sizes are cast to int below, so larger ones are refused before they could wrap. The
        // output is 16 bytes longer than the plaintext and must fit as well: the longest plaintext
        // is 2147483647 - 16 = 2147483631 bytes.
        if (plaintext.size() > INT_MAX - tagBytes || associatedData.size() > INT_MAX)
            return false;
        return _key.encrypt(nonce, plaintext.data(), int(plaintext.size()), nonNull(associatedData),
                            int(associatedData.size()), tagBytes, out);
    }

    bool decrypt(char* out, const QByteArray& nonce, const std::string_view& ciphertext,
                 const std::string_view& associatedData) const override
    {
        // The ciphertext size already includes the tag, so the bound here is INT_MAX itself, with
        // nothing taken off.
        if (ciphertext.size() > INT_MAX || associatedData.size() > INT_MAX)
            return false;
        return _key.decrypt(nonce, ciphertext.data(), int(ciphertext.size()), nonNull(associatedData),
                            int(associatedData.size()), tagBytes, out);
    }

    int nonceSize() const override { return 16; }
    int tagSize() const override { return tagBytes; }

private:
    SymmetricKey _key;
};

namespace {

using SodiumEncrypt = int (*)(unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                              const unsigned char*, unsigned long long, const unsigned char*, const unsigned char*,
                              const unsigned char*);
using SodiumDecrypt = int (*)(unsigned char*, unsigned long long*, unsigned char*, const unsigned char*,
                              unsigned long long, const unsigned char*, unsigned long long, const unsigned char*,
                              const unsigned char*);

// An AEAD cipher of libsodium with a combined (ciphertext followed by tag) form.
template <SodiumEncrypt Encrypt, SodiumDecrypt Decrypt, int NonceBytes, int TagBytes>
class SodiumAead : public AuthenticatedEncryption::Inner {
public:
    // Takes over the caller's buffer instead of copying it, so the key bytes are not duplicated on
    // the way in.
    explicit SodiumAead(ByteArray key) : _key(std::move(key)) {}

    bool encrypt(char* out, const QByteArray& nonce, const std::string_view& plaintext,
                 const std::string_view& associatedData) const override
    {
        // The first nullptr declines the output length, which is known beforehand as plaintext
        // plus tag; the second is the secret nonce argument, which these ciphers do not use. Nonce
        // and key go in as bare pointers without lengths, so both sizes must have been checked
        // earlier. libsodium returns 0 on success.
        return Encrypt(reinterpret_cast<unsigned char*>(out), nullptr,
                       reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                       reinterpret_cast<const unsigned char*>(associatedData.data()), associatedData.size(),
                       nullptr, reinterpret_cast<const unsigned char*>(nonce.constData()), _key.uchar())
               == 0;
    }

    bool decrypt(char* out, const QByteArray& nonce, const std::string_view& ciphertext,
                 const std::string_view& associatedData) const override
    {
        // The length passed covers the tag too, as the combined form expects. A tag that does not
        // match gives a non-zero result, hence false here.
        return Decrypt(reinterpret_cast<unsigned char*>(out), nullptr, nullptr,
                       reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(),
                       reinterpret_cast<const unsigned char*>(associatedData.data()), associatedData.size(),
                       reinterpret_cast<const unsigned char*>(nonce.constData()), _key.uchar())
               == 0;
    }

    int nonceSize() const override { return NonceBytes; }
    int tagSize() const override { return TagBytes; }

private:
    // Zeroed by ByteArray's destructor once the last AuthenticatedEncryption sharing this object
    // is gone.
    ByteArray _key;
};

} // namespace

// Functions and sizes are fixed together as template arguments, so nonceSize (24) and tagSize (16)
// come from libsodium's constants for the same cipher whose functions are called.
class AuthenticatedEncryption::XChachaPolyImpl
    : public SodiumAead<crypto_aead_xchacha20poly1305_ietf_encrypt, crypto_aead_xchacha20poly1305_ietf_decrypt,
                        crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, crypto_aead_xchacha20poly1305_ietf_ABYTES> {
public:
    using SodiumAead::SodiumAead;
};

// Same scheme with a 12-byte nonce. Objects of this class are made in initialize after the
// processor check, since libsodium's functions for this cipher need that support.
class AuthenticatedEncryption::AesGcmImpl
    : public SodiumAead<crypto_aead_aes256gcm_encrypt, crypto_aead_aes256gcm_decrypt, crypto_aead_aes256gcm_NPUBBYTES,
                        crypto_aead_aes256gcm_ABYTES> {
public:
    using SodiumAead::SodiumAead;
};

// Accepts any number, including one that names no cipher, and answers false for it instead of
// throwing as keySizeFor does.
bool AuthenticatedEncryption::supportedCipher(Cipher cipher)
{
    switch (cipher) {
    case Keccak:
    case XChachaPoly:
        return true;
    case AesGcm:
        // libsodium detects the processor's features in sodium_init; until that has run, the
        // answer is no.
        return crypto_aead_aes256gcm_is_available() == 1;
    }
    return false;
}

int AuthenticatedEncryption::keySizeFor(Cipher cipher)
{
    switch (cipher) {
    case Keccak:
    case XChachaPoly:
    case AesGcm:
        return 32;
    }
    // Reached for values outside the enum, which its quint64 base type allows. initialize relies
    // on this throw to stop unknown ciphers.
    throw RuntimeException("Unknown cipher", {{"cipher", QString::number(quint64(cipher))}}, HERE);
}

AuthenticatedEncryption AuthenticatedEncryption::randomKey(Cipher cipher)
{
    const int size = keySizeFor(cipher);
    ByteArray key{unsigned(size)};
    // Fills the array in place; the move below then hands over the same buffer, so no second copy
    // of the new key is made.
    EntropyPool::randomBytes(key.uchar(), unsigned(size));
    return AuthenticatedEncryption(std::move(key), cipher);
}

AuthenticatedEncryption::AuthenticatedEncryption(const QByteArray& key, Cipher cipher)
{
    // Works on a copy of the key; the caller's QByteArray keeps its bytes, and clearing them is up
    // to the caller.
    initialize(ByteArray(key), cipher);
}

AuthenticatedEncryption::AuthenticatedEncryption(ByteArray key, Cipher cipher)
{
    initialize(std::move(key), cipher);
}

void AuthenticatedEncryption::initialize(ByteArray key, Cipher cipher)
{
    // This call comes first because it rejects unknown ciphers: the switch below has no default
    // and would otherwise leave _inner null. The length check matters just as much, as libsodium
    // reads 32 bytes from a bare pointer.
    const int keySize = keySizeFor(cipher);
    if (int(key.size()) != keySize)
        throw RuntimeException("Key is of incorrect size",
                               {{"size", QString::number(key.size())}, {"expected", QString::number(keySize)}},
                               HERE);
    switch (cipher) {
    case Keccak:
        // KeccakImpl builds its SymmetricKey from a reference, so nothing is moved; the local key
        // is zeroed when this method returns.
        _inner = std::make_shared<const KeccakImpl>(key);
        break;
    case XChachaPoly:
        _inner = std::make_shared<const XChachaPolyImpl>(std::move(key));
        break;
    case AesGcm:
        // Without the processor's AES support libsodium's AES-256-GCM cannot
        // run; refuse it here rather than fail on every message.
        if (!supportedCipher(AesGcm))
            throw RuntimeException("AES-256-GCM is not available on this processor", {}, HERE);
        _inner = std::make_shared<const AesGcmImpl>(std::move(key));
        break;
    }
    _cipher = cipher;
}

int AuthenticatedEncryption::nonceSize() const
{
    return _inner->nonceSize();
}

int AuthenticatedEncryption::tagSize() const
{
    return _inner->tagSize();
}

void AuthenticatedEncryption::encrypt(char* out, const QByteArray& nonce, const std::string_view& plaintext,
                                      const std::string_view& associatedData) const
{
    // The sizes differ by cipher (16, 24 or 12 bytes), and libsodium would read past the end of a
    // nonce that is too short.
    if (nonce.size() != _inner->nonceSize())
        throw RuntimeException("Nonce has incorrect size",
                               {{"size", QString::number(nonce.size())},
                                {"expected", QString::number(_inner->nonceSize())}},
                               HERE);
    // Rejects a missing pointer, not an empty message: a view of length 0 with a valid pointer
    // passes and yields just the 16-byte tag.
    if (plaintext.data() == nullptr)
        throw RuntimeException("Can't encrypt nullpointer", {}, HERE);
    if (!_inner->encrypt(out, nonce, plaintext, associatedData))
        throw RuntimeException("Couldn't encrypt data", {}, HERE);
}

void AuthenticatedEncryption::decrypt(char* out, const QByteArray& nonce, const std::string_view& ciphertext,
                                      const std::string_view& associatedData) const
{
    if (nonce.size() != _inner->nonceSize())
        throw RuntimeException("Nonce has incorrect size",
                               {{"size", QString::number(nonce.size())},
                                {"expected", QString::number(_inner->nonceSize())}},
                               HERE);
    if (ciphertext.data() == nullptr)
        throw RuntimeException("Can't decrypt nullpointer", {}, HERE);
    // Exactly 16 bytes is allowed and stands for an empty message. This check also keeps the
    // subtraction below from wrapping around, as size_t is unsigned.
    if (ciphertext.size() < size_t(_inner->tagSize()))
        throw RuntimeException("Ciphertext shorter than tagsize", {{"size", QString::number(ciphertext.size())}},
                               HERE);
    if (!_inner->decrypt(out, nonce, ciphertext, associatedData)) {
        // Nothing unauthenticated may reach the caller.
        sodium_memzero(out, ciphertext.size() - size_t(_inner->tagSize()));
        throw RuntimeException("Couldn't decrypt data", {}, HERE);
    }
}

QByteArray AuthenticatedEncryption::encrypt(const QByteArray& nonce, const QByteArray& plaintext,
                                            const QByteArray& associatedData) const
{
    QByteArray out(plaintext.size() + _inner->tagSize(), Qt::Uninitialized);
    // constData() of a null QByteArray is still a valid pointer, so a null plaintext counts as an
    // empty message here and does not trip the null check.
    encrypt(out.data(), nonce, std::string_view(plaintext.constData(), size_t(plaintext.size())),
            std::string_view(associatedData.constData(), size_t(associatedData.size())));
    return out;
}

QByteArray AuthenticatedEncryption::decrypt(const QByteArray& nonce, const QByteArray& ciphertext,
                                            const QByteArray& associatedData) const
{
    // The clamp keeps the size from going negative: 5 bytes of input would give 5 - 16 = -11, so
    // an empty buffer is made and the call below throws for the short ciphertext. With 40 bytes
    // the result holds 24.
    QByteArray out(qMax(0, ciphertext.size() - _inner->tagSize()), Qt::Uninitialized);
    decrypt(out.data(), nonce, std::string_view(ciphertext.constData(), size_t(ciphertext.size())),
            std::string_view(associatedData.constData(), size_t(associatedData.size())));
    return out;
}
