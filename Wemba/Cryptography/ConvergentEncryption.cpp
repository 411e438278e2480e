/*
 * Derives keys in two steps: the content, or its digest from 0x20000 bytes on, is hashed with the
 * master key into the content key, and that is hashed with the master key again into the cipher
 * key. The caller gets the content key but not the cipher key, so decrypt() needs the same master
 * key to derive it. Both directions choose between one piece and segments by size alone, so their
 * two thresholds must stay matched. The parallel tasks share the input and output buffers, where
 * each writes its own range.
 */
#include "Wemba/Cryptography/ConvergentEncryption.h"

#include "Wemba/Cryptography/Constants.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QCryptographicHash>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <sodium.h>

#include <exception>
#include <vector>

namespace {

// Segment i is encrypted under 8 zero bytes followed by i, big-endian.
QByteArray segmentNonce(quint64 index)
{
    // Index 258 (0x0102) sets nonce[14] to 1 and nonce[15] to 2.
    QByteArray nonce(16, '\0');
    for (int byte = 0; byte < 8; ++byte)
        nonce[15 - byte] = char((index >> (8 * byte)) & 0xff);
    return nonce;
}

// Waits for every task, even when one failed: the tasks write into memory
// that the caller frees as soon as this returns or throws. The first failure
// is thrown after all have finished.
template <typename T>
void waitForAll(std::vector<QFuture<T>>& tasks)
{
    std::exception_ptr failure;
    for (QFuture<T>& task : tasks) {
        try {
            task.waitForFinished();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

ConvergentEncryption::ConvergentEncryption(const ByteArray& masterKey) : _masterKey(masterKey)
{
    // With an empty master key the derived keys would depend on the content alone.
    if (_masterKey.isEmpty())
        throw RuntimeException("MasterKey has an illegal empty value", {}, HERE);
}

ConvergentEncryption::ConvergentEncryption(const SymmetricKey& masterKey)
    : ConvergentEncryption(masterKey.toByteArray())
{
}

ByteArray ConvergentEncryption::encryptionKeyFor(const char* data, int length) const
{
    QCryptographicHash hash(QCryptographicHash::Keccak_256);
    hash.addData(Cryptography::Constants::convergentEncryptionPrefix,
                 int(sizeof(Cryptography::Constants::convergentEncryptionPrefix)));
    hash.addData(_masterKey.schar(), int(_masterKey.size()));
    hash.addData(data, length);
    return ByteArray(hash.result());
}

ByteArray ConvergentEncryption::encryptionKeyFor(const ByteArray& data) const
{
    return encryptionKeyFor(data.schar(), int(data.size()));
}

std::pair<QByteArray, QByteArray> ConvergentEncryption::encrypt(const QByteArray& plaintext) const
{
    if (plaintext.isEmpty())
        throw RuntimeException("Can not encrypt empty plaintext", {}, HERE);

    // A plaintext of 0x1ffff bytes gives 0x2000f bytes here, just below encryptedSegmentSize,
    // which is how decrypt() recognises the single piece.
    if (plaintext.size() < segmentSize) {
        const ByteArray contentKey = encryptionKeyFor(plaintext.constData(), plaintext.size());
        const SymmetricKey cipherKey(encryptionKeyFor(contentKey));
        return {contentKey.toQByteArray(), cipherKey.encrypt(SymmetricKey::noNonce, plaintext, tagBytes)};
    }

    const QByteArray digest = Hash::parallelKeccak_256(plaintext);
    const ByteArray contentKey = encryptionKeyFor(digest.constData(), digest.size());
    const SymmetricKey cipherKey(encryptionKeyFor(contentKey));

    // Rounds up: 262145 bytes make 3 segments of 131072, 131072 and 1 bytes, and the output takes
    // 262145 + 3 * 16 = 262193 bytes.
    const int segments = (plaintext.size() + segmentSize - 1) / segmentSize;
    QByteArray output(plaintext.size() + tagBytes * segments, Qt::Uninitialized);
    char* out = output.data();
    const char* in = plaintext.constData();
    std::vector<QFuture<bool>> tasks;
    tasks.reserve(size_t(segments));
    for (int i = 0; i < segments; ++i) {
        const int length = qMin(segmentSize, plaintext.size() - i * segmentSize);
        // The key and nonce are copied into the task, but source and target are bare pointers, so
        // plaintext and output must outlive it. Targets are encryptedSegmentSize apart, which
        // leaves room for each segment's tag.
        tasks.push_back(QtConcurrent::run(
            [key = cipherKey, nonce = segmentNonce(quint64(i)), source = in + qptrdiff(i) * segmentSize, length,
             target = out + qptrdiff(i) * encryptedSegmentSize]() {
                return key.encrypt(nonce, source, length, tagBytes, target);
            }));
    }
    waitForAll(tasks);
    return {contentKey.toQByteArray(), output};
}

QByteArray ConvergentEncryption::decrypt(const QByteArray& contentKey, const QByteArray& ciphertext) const
{
    // Repeats the second derivation of encrypt(), starting from the stored content key.
    const SymmetricKey cipherKey(encryptionKeyFor(contentKey.constData(), contentKey.size()));

    if (ciphertext.size() < encryptedSegmentSize) {
        // Too short to hold a tag: refused like a tag mismatch.
        if (ciphertext.size() < tagBytes)
            return QByteArray();
        return cipherKey.decrypt(SymmetricKey::noNonce, ciphertext, tagBytes);
    }

    const int segments = (ciphertext.size() + encryptedSegmentSize - 1) / encryptedSegmentSize;
    // For 262193 bytes there are 3 segments, and the last has 262193 - 2 * 131088 = 17 bytes: 1 of
    // content and 16 of tag.
    const int lastSize = ciphertext.size() - (segments - 1) * encryptedSegmentSize;
    if (lastSize <= tagBytes - 1)
        throw RuntimeException("Invalid size of encrypted segment", {{"size", QString::number(lastSize)}}, HERE);

    QByteArray output(ciphertext.size() - tagBytes * segments, Qt::Uninitialized);
    char* out = output.data();
    const char* in = ciphertext.constData();
    std::vector<QFuture<bool>> tasks;
    tasks.reserve(size_t(segments));
    for (int i = 0; i < segments; ++i) {
        const int length = qMin(encryptedSegmentSize, ciphertext.size() - i * encryptedSegmentSize);
        tasks.push_back(QtConcurrent::run(
            [key = cipherKey, nonce = segmentNonce(quint64(i)), source = in + qptrdiff(i) * encryptedSegmentSize,
             length, target = out + qptrdiff(i) * segmentSize]() {
                return key.decrypt(nonce, source, length, tagBytes, target);
            }));
    }
    try {
        waitForAll(tasks);
    } catch (...) {
        // Segments that did decrypt are wiped before the buffer is freed.
        sodium_memzero(output.data(), size_t(output.size()));
        throw;
    }
    // One failed tag refuses the whole content, even when the other segments are authentic.
    for (QFuture<bool>& task : tasks) {
        if (!task.result()) {
            // Unauthenticated plaintext never leaves this function.
            sodium_memzero(output.data(), size_t(output.size()));
            return QByteArray();
        }
    }
    return output;
}
