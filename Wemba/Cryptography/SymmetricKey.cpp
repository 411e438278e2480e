/*
 * Encrypts and authenticates messages in one pass with a duplex over the Keccak permutation. The
 * public overloads check their arguments, then crypt builds a prefix of key, nonce and associated
 * data, and wrap absorbs it, processes the message and writes the tag. Decryption takes the same
 * path and compares the recomputed tag with the received one. The QByteArray overloads report bad
 * input or a wrong tag with a null array; the pointer overloads throw for bad input and return
 * false for a wrong tag.
 */
#include "Wemba/Cryptography/SymmetricKey.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
constexpr unsigned block = 167;   // state bytes 0..166 carry data
// Equal to block: the frame byte lies right behind the data, so after a full block the end marker
// lands in this byte too.
constexpr unsigned frame = 167;   // state byte 167 carries the frame bits
// One leading byte, the key from offset 1 and three bytes from offset 33; the nonce follows at
// offset 36.
constexpr unsigned keyPackBytes = 36;

// The state of one call: zeroed at the start and wiped at the end.
struct DuplexState {
    unsigned char s[KeccakF1600::stateBytes];
    DuplexState() { std::memset(s, 0, sizeof s); }
    ~DuplexState() { clearMemory(s, sizeof s); }
    void permute() { KeccakF1600::keccup(s, false); }
};

// A heap buffer that is wiped before it is freed.
class WipedBuffer {
public:
    explicit WipedBuffer(size_t n) : _bytes(new uint8_t[n]), _size(n) {}
    ~WipedBuffer() { clearMemory(_bytes.get(), static_cast<int>(_size)); }
    uint8_t* data() { return _bytes.get(); }

private:
    std::unique_ptr<uint8_t[]> _bytes;
    size_t _size;
};
} // namespace

const QByteArray SymmetricKey::noNonce = QByteArray("");

SymmetricKey::SymmetricKey(const ByteArray& key) : _key(key)
{
    // A key of another size is replaced by an empty one, not cut or padded.
    if (_key.size() != keyBytes)
        clear();
}

SymmetricKey::SymmetricKey(const QByteArray& key) : _key(key)
{
    if (_key.size() != keyBytes)
        clear();
}

SymmetricKey::SymmetricKey(SecureByteArray key)
{
    ByteArray bytes(static_cast<unsigned>(key.size()));
    if (key.size() > 0) {
        SecureByteArray::ReadAccess access(key);
        std::memcpy(bytes.uchar(), key.data(), key.size());
    }
    _key = std::move(bytes);
    if (_key.size() != keyBytes)
        clear();
}

SymmetricKey::SymmetricKey(Sponge sponge) : SymmetricKey(squeezedFrom(sponge)) {}

SymmetricKey SymmetricKey::squeezedFrom(Sponge& sponge)
{
    // Squeezed straight into the bytes the key keeps (wiped when freed): a
    // secure buffer on the way would hold the same bytes for an instant, at
    // the price of opening and closing its pages.
    ByteArray bytes(keyBytes);
    sponge.squeeze(bytes.uchar(), keyBytes);
    SymmetricKey key;
    key._key = std::move(bytes);
    return key;
}

// The key is squeezed output, not the random seed itself. The stack array is wiped once seedBytes
// holds its bytes, and seedBytes once the sponge has absorbed them.
SymmetricKey SymmetricKey::generateKey()
{
    unsigned char seed[Sponge::seedBytes];
    EntropyPool::randomBytes(seed, sizeof seed);
    QByteArray seedBytes(reinterpret_cast<const char*>(seed), sizeof seed);
    clearMemory(seed, sizeof seed);
    // The sponge lives for this call only: held open, it is opened once.
    SymmetricKey key{Sponge(seedBytes, false, Sponge::heldOpen)};
    clearMemory(seedBytes.data(), seedBytes.size());
    return key;
}

void SymmetricKey::clear()
{
    _key = ByteArray();
}

// The first 167 state bytes after a permutation are the keystream for the next block, and the
// ciphertext then takes their place, so later blocks and the tag depend on what came before. input
// and output may be the same pointer, as each byte is read before its place is written.
void SymmetricKey::wrap(const uint8_t* prefix, unsigned prefixLength, const uint8_t* input, unsigned inputLength,
                        uint8_t* output, uint8_t* tag, unsigned tagBytes, Direction direction)
{
    DuplexState state;
    unsigned char* s = state.s;

    // Prefix: full blocks framed with 0x0C, the rest stays in the state.
    while (prefixLength > block) {
        memxor(s, prefix, block);
        s[frame] ^= 0x0C;
        state.permute();
        prefix += block;
        prefixLength -= block;
    }
    memxor(s, prefix, prefixLength);
    // A prefix of 400 bytes leaves r = 66 after two blocks; one of 167 leaves r = 167, so the
    // marker below falls into the frame byte. It shares no bit with 0x08, so nothing cancels: 0x06
    // ^ 0x08 = 0x0E.
    const unsigned r = prefixLength;

    // Message.
    if (inputLength == 0) {
        s[r] ^= 0x05;
    } else {
        s[r] ^= 0x06;
        s[frame] ^= 0x08;
        state.permute();
        // A message of 400 bytes runs as 167, 167 and 66. One of exactly 167 ends in its only
        // round, with no empty block after it.
        for (;;) {
            const unsigned k = std::min(inputLength, block);
            if (direction == Direction::Encrypt) {
                for (unsigned i = 0; i < k; ++i) {
                    s[i] ^= input[i];
                    output[i] = s[i];
                }
            } else {
                for (unsigned i = 0; i < k; ++i) {
                    // Saved first, because output may be input. The state takes the ciphertext, as
                    // in encryption, so both directions reach the same tag.
                    const uint8_t c = input[i];
                    output[i] = static_cast<uint8_t>(c ^ s[i]);
                    s[i] = c;
                }
            }
            input += k;
            output += k;
            inputLength -= k;
            if (inputLength == 0) {
                s[k] ^= 0x05;
                break;
            }
            // A full block with more input behind it is framed with 0x0F, while a last full block
            // gets 0x05 ^ 0x08 = 0x0D from the end marker and the tag frame, so the two differ.
            s[frame] ^= 0x0F;
            state.permute();
        }
    }

    // Tag.
    s[frame] ^= 0x08;
    state.permute();
    // A 200-byte tag is drawn as 167 bytes, then 33 after another permutation.
    while (tagBytes > block) {
        std::memcpy(tag, s, block);
        tag += block;
        tagBytes -= block;
        s[0] ^= 0x02;
        s[frame] ^= 0x08;
        state.permute();
    }
    if (tagBytes > 0)
        std::memcpy(tag, s, tagBytes);
}

// Callers must have checked isValid(), since keyBytes bytes are read from the key unchecked. With
// a length of zero, the nonce or ad pointer may be null.
void SymmetricKey::crypt(const uint8_t* nonce, unsigned nonceLength, const uint8_t* ad, unsigned adLength,
                         const uint8_t* input, unsigned inputLength, uint8_t* output, uint8_t* tag, unsigned tagBytes,
                         Direction direction) const
{
    const size_t prefixLength = keyPackBytes + static_cast<size_t>(nonceLength) + adLength;
    WipedBuffer prefix(prefixLength);
    uint8_t* p = prefix.data();
    p[0] = 0x22;
    std::memcpy(p + 1, _key.uchar(), keyBytes);
    p[33] = 0x01;
    p[34] = 0x01;
    p[35] = 0x00;
    if (nonceLength > 0)
        std::memcpy(p + keyPackBytes, nonce, nonceLength);
    if (adLength > 0)
        std::memcpy(p + keyPackBytes + nonceLength, ad, adLength);
    wrap(p, static_cast<unsigned>(prefixLength), input, inputLength, output, tag, tagBytes, direction);
}

// Returns the ciphertext followed by the tag: 100 bytes with a 16-byte tag give 116. An empty
// plaintext gives the tag alone; a null one is refused.
QByteArray SymmetricKey::encrypt(const QByteArray& nonce, const QByteArray& plaintext, unsigned tagBytes) const
{
    if (INVARIANT_FAILED(isValid() == false))
        return QByteArray();
    if (INVARIANT_FAILED(nonce.isNull()))
        return QByteArray();
    if (INVARIANT_FAILED(plaintext.isNull()))
        return QByteArray();
    QByteArray out(plaintext.size() + static_cast<int>(tagBytes), Qt::Uninitialized);
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    crypt(reinterpret_cast<const uint8_t*>(nonce.constData()), static_cast<unsigned>(nonce.size()), nullptr, 0,
          reinterpret_cast<const uint8_t*>(plaintext.constData()), static_cast<unsigned>(plaintext.size()), o,
          o + plaintext.size(), tagBytes, Direction::Encrypt);
    return out;
}

QByteArray SymmetricKey::decrypt(const QByteArray& nonce, const QByteArray& encrypted, unsigned tagBytes) const
{
    if (INVARIANT_FAILED(!isValid()))
        return QByteArray();
    if (INVARIANT_FAILED(nonce.isNull()))
        return QByteArray();
    if (INVARIANT_FAILED(encrypted.size() < static_cast<int>(tagBytes)))
        return QByteArray();
    const int length = encrypted.size() - static_cast<int>(tagBytes);
    QByteArray plaintext(length, Qt::Uninitialized);
    std::unique_ptr<uint8_t[]> computed(new uint8_t[tagBytes > 0 ? tagBytes : 1]);
    crypt(reinterpret_cast<const uint8_t*>(nonce.constData()), static_cast<unsigned>(nonce.size()), nullptr, 0,
          reinterpret_cast<const uint8_t*>(encrypted.constData()), static_cast<unsigned>(length),
          reinterpret_cast<uint8_t*>(plaintext.data()), computed.get(), tagBytes, Direction::Decrypt);
    // The plaintext is complete before the tags can be compared, so a mismatch wipes it before its
    // buffer is freed.
    if (!constantTimeEquals(computed.get(), encrypted.constData() + length, tagBytes)) {
        clearMemory(plaintext.data(), plaintext.size());
        return QByteArray();
    }
    return plaintext;
}

QByteArray SymmetricKey::encrypt(const QByteArray& plaintext) const
{
    // Checked here as well: the inner encrypt would return a null array, and the nonce joined to
    // it would pass for a sealed message.
    if (!isValid() || plaintext.isNull())
        return QByteArray();
    // The result is nonce, ciphertext, tag; decrypt(sealed) cuts the nonce off the front again.
    const QByteArray nonce = EntropyPool::randomBytes(sealNonceBytes);
    return nonce + encrypt(nonce, plaintext, sealTagBytes);
}

QByteArray SymmetricKey::decrypt(const QByteArray& sealed) const
{
    if (!isValid() || sealed.isNull())
        return QByteArray();
    // mid() of a short input is empty, not null, so the size check below reports it.
    return decrypt(sealed.left(sealNonceBytes), sealed.size() > sealNonceBytes ? sealed.mid(sealNonceBytes) : QByteArray(""),
                   sealTagBytes);
}

// out needs length + tagBytes bytes and may be the plaintext buffer itself. A null ad or an
// adLength of zero or less counts as no associated data. An empty message throws here, though the
// QByteArray overload accepts it.
bool SymmetricKey::encrypt(const QByteArray& nonce, const char* plaintext, int length, const char* ad, int adLength,
                           unsigned tagBytes, char* out) const
{
    if (!isValid())
        throw RuntimeException("Invalid SymmetricKey can not encrypt", {}, HERE);
    if (nonce.isNull())
        throw RuntimeException("SymmetricKey can not encrypt with null nonce", {}, HERE);
    if (plaintext == nullptr || length <= 0)
        throw RuntimeException("SymmetricKey can not encrypt empty message", {}, HERE);
    auto* o = reinterpret_cast<uint8_t*>(out);
    crypt(reinterpret_cast<const uint8_t*>(nonce.constData()), static_cast<unsigned>(nonce.size()),
          reinterpret_cast<const uint8_t*>(ad), ad != nullptr && adLength > 0 ? static_cast<unsigned>(adLength) : 0,
          reinterpret_cast<const uint8_t*>(plaintext), static_cast<unsigned>(length), o, o + length, tagBytes,
          Direction::Encrypt);
    return true;
}

// out receives length - tagBytes bytes before the tags are compared, so the caller must discard
// them when this returns false. It may be the data buffer itself, as the received tag lies behind
// the bytes written.
bool SymmetricKey::decrypt(const QByteArray& nonce, const char* data, int length, const char* ad, int adLength,
                           unsigned tagBytes, char* out) const
{
    if (!isValid())
        throw RuntimeException("Invalid SymmetricKey can not decrypt", {}, HERE);
    if (nonce.isNull())
        throw RuntimeException("SymmetricKey can not decrypt with null nonce", {}, HERE);
    if (data == nullptr)
        throw RuntimeException("SymmetricKey can not decrypt empty ciphertext", {}, HERE);
    if (length <= 0 || static_cast<unsigned>(length) <= tagBytes)
        throw RuntimeException("SymmetricKey can not decrypt too small ciphertext", {}, HERE);
    const unsigned plainLength = static_cast<unsigned>(length) - tagBytes;
    std::unique_ptr<uint8_t[]> computed(new uint8_t[tagBytes > 0 ? tagBytes : 1]);
    crypt(reinterpret_cast<const uint8_t*>(nonce.constData()), static_cast<unsigned>(nonce.size()),
          reinterpret_cast<const uint8_t*>(ad), ad != nullptr && adLength > 0 ? static_cast<unsigned>(adLength) : 0,
          reinterpret_cast<const uint8_t*>(data), plainLength, reinterpret_cast<uint8_t*>(out), computed.get(),
          tagBytes, Direction::Decrypt);
    return constantTimeEquals(computed.get(), data + plainLength, tagBytes);
}

// Gives the same bytes as the longer form with empty associated data, so either form can decrypt
// them.
bool SymmetricKey::encrypt(const QByteArray& nonce, const char* plaintext, int length, unsigned tagBytes,
                           char* out) const
{
    return encrypt(nonce, plaintext, length, nullptr, 0, tagBytes, out);
}

bool SymmetricKey::decrypt(const QByteArray& nonce, const char* data, int length, unsigned tagBytes, char* out) const
{
    return decrypt(nonce, data, length, nullptr, 0, tagBytes, out);
}
