#pragma once

#include "Wemba/Cryptography/ByteArray.h"

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <string_view>

// The cipher of an encrypted connection: one AEAD operation per call, under a
// nonce chosen by the caller. The output is the ciphertext (as long as the
// plaintext) followed by a 16-byte tag; the nonce and the associated data are
// not part of it. Copies share the immutable implementation and may be used
// from several threads at once.
class AuthenticatedEncryption {
public:
    // Sent as numbers in the handshake: the values must not change.
    enum Cipher : quint64 {
        Keccak = 0,      // the SymmetricKey duplex: key 32, nonce 16, tag 16
        XChachaPoly = 1, // XChaCha20-Poly1305 (IETF): key 32, nonce 24, tag 16
        AesGcm = 2,      // AES-256-GCM: key 32, nonce 12, tag 16
    };

    static constexpr int tagBytes = 16;

    // True for the ciphers this process can run. AES-256-GCM needs processor
    // support, so it counts only where libsodium finds it.
    static bool supportedCipher(Cipher cipher);
    // 32 for every known cipher; throws "Unknown cipher" for any other value.
    static int keySizeFor(Cipher cipher);
    static AuthenticatedEncryption randomKey(Cipher cipher);

    AuthenticatedEncryption(const QByteArray& key, Cipher cipher);
    AuthenticatedEncryption(ByteArray key, Cipher cipher);

    Cipher cipher() const { return _cipher; }
    int nonceSize() const;
    int tagSize() const;

    // Writes plaintext.size() + 16 bytes to out.
    void encrypt(char* out, const QByteArray& nonce, const std::string_view& plaintext,
                 const std::string_view& associatedData) const;
    // Reads ciphertext followed by the tag and writes ciphertext.size() - 16
    // bytes to out. Throws "Couldn't decrypt data" when the tag does not match;
    // out then holds no plaintext.
    void decrypt(char* out, const QByteArray& nonce, const std::string_view& ciphertext,
                 const std::string_view& associatedData) const;

    QByteArray encrypt(const QByteArray& nonce, const QByteArray& plaintext,
                       const QByteArray& associatedData) const;
    QByteArray decrypt(const QByteArray& nonce, const QByteArray& ciphertext,
                       const QByteArray& associatedData) const;

    class Inner {
    public:
        virtual bool encrypt(char* out, const QByteArray& nonce, const std::string_view& plaintext,
                             const std::string_view& associatedData) const = 0;
        virtual bool decrypt(char* out, const QByteArray& nonce, const std::string_view& ciphertext,
                             const std::string_view& associatedData) const = 0;
        virtual int nonceSize() const = 0;
        virtual int tagSize() const = 0;
        virtual ~Inner() = default;
    };
    class KeccakImpl;
    class XChachaPolyImpl;
    class AesGcmImpl;

private:
    void initialize(ByteArray key, Cipher cipher);

    std::shared_ptr<const Inner> _inner;
    Cipher _cipher = XChachaPoly;
};
