/*
 * Carries a join kit from the member that admits a device to the device itself. The sender makes
 * the format entries with dataVersionExtension and chunkingExtension, then seals the kit with
 * asEncryptedExtension. The invitee finds its entry with fromExtensions and hands the remainder to
 * open, which needs the matching invitation key. Opening checks only the record type, so isValid
 * and format have to be called separately before the contents are relied on.
 */
#include "Pylvan/Access/JoinKit.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <limits>
#include <optional>

WEMBA_RECORD_DEFINE(JoinKit, "fd7105a9b798d9c25eb997e3806f91b4")

const QByteArray JoinKit::entryPrefix = QByteArrayLiteral("joinKit:");

namespace {

const QString dataVersionName = QStringLiteral("DataVersion");
const QString chunkingName = QStringLiteral("ContentChunkingAlgorithm");
// The longest part of an unknown extension's name a refusal quotes.
constexpr int quotedNameLength = 20;

} // namespace

QByteArray JoinKit::dataVersionExtension(unsigned dataVersion)
{
    // Version 1 is also what format assumes without this entry, so a reader that does not know the
    // name may skip it. Version 2 gives the value "2" with mandatory 1, which such a reader must
    // refuse.
    const Extension extension(dataVersionName, QByteArray::number(dataVersion), dataVersion > 1 ? 1 : 0);
    return ModelToBix::convert(extension, true);
}

QByteArray JoinKit::chunkingExtension(const QByteArray& configuration)
{
    return ModelToBix::convert(Extension(chunkingName, configuration, 1), true);
}

bool JoinKit::isValid() const
{
    if (*this == JoinKit()) {
        LOG_BUG("Join kit is empty.");
        return false;
    }
    return !accessControl().isEmpty();
}

QByteArray JoinKit::asEncryptedExtension(const PublicKey& recipient) const
{
    // The private half lives only for this call; the public half goes into the entry because open
    // needs it to decrypt.
    const PrivateKey ephemeral = PrivateKey::random();
    const QByteArray sealed = ephemeral.encrypt(recipient, ModelToBix::convert(*this, true));
    return entryPrefix + recipient.encode() + ephemeral.publicKey().encode() + sealed;
}

QByteArray JoinKit::fromExtensions(const Set<QByteArray>& extensions, const PublicKey& recipient)
{
    // The prefix is 8 + 32 = 40 bytes, so the result starts at the ephemeral key, the layout open
    // expects.
    const QByteArray prefix = entryPrefix + recipient.encode();
    // The smallest matching entry, so that every call picks the same one.
    const QByteArray* found = nullptr;
    for (const QByteArray& element : extensions) {
        if (element.startsWith(prefix) && (!found || element < *found))
            found = &element;
    }
    return found ? found->mid(prefix.size()) : QByteArray();
}

JoinKit JoinKit::open(const QByteArray& remainder, const PrivateKey& invitationKey, const PublicKey& recipient)
{
    if (invitationKey.publicKey() != recipient)
        throw RuntimeException("Invitation key does not match the join kit's recipient.", {}, HERE);
    // left gives fewer than 32 bytes for a short remainder, so the empty result of fromExtensions
    // throws here instead of becoming an empty kit.
    const PublicKey ephemeral = PublicKey::from(remainder.left(PublicKey::keyBytes));
    const QByteArray plaintext = invitationKey.decrypt(remainder.mid(PublicKey::keyBytes), ephemeral);
    const ModelObject record = ModelFromBix::read(JoinKit::objectInfo(), plaintext, true);
    // The cast below is valid only for a JoinKit record, so the type must be tested first.
    if (record.constData()->typeId() != JoinKit::Type)
        return JoinKit();
    return JoinKit(static_cast<const JoinKit::Data*>(record.constData().get()));
}

JoinKit::Format JoinKit::format(Refusal* refusal) const
{
    // Records the kind and returns the exception instead of throwing it, so each throw stays
    // visible where the refusal is decided.
    const auto refuse = [refusal](Refusal kind, const QString& message) {
        if (refusal)
            *refusal = kind;
        return RuntimeException(message, {}, HERE);
    };
    if (refusal)
        *refusal = Refusal::None;
    const Set<QByteArray> entries = extensions();
    bool tooLarge = entries.size() > maximumExtensions;
    // Both bounds are inclusive: 64 entries of 65536 bytes pass, while a 65th entry or one more
    // byte is refused.
    for (auto it = entries.cbegin(); !tooLarge && it != entries.cend(); ++it)
        tooLarge = it->size() > maximumExtensionBytes;
    if (tooLarge)
        throw refuse(Refusal::TooLarge, QStringLiteral("JoinKit has too many or too large extensions."));

    unsigned dataVersion = 1;
    std::optional<StreamChunker> chunker;
    for (const QByteArray& element : entries) {
        const ModelObject record = ModelFromBix::read(Extension::objectInfo(), element, true);
        if (record.constData()->typeId() != Extension::Type)
            throw refuse(Refusal::Malformed, QStringLiteral("Malformed extension in JoinKit"));
        const Extension extension(static_cast<const Extension::Data*>(record.constData().get()));
        if (extension == Extension())
            throw refuse(Refusal::Malformed, QStringLiteral("Malformed extension in JoinKit"));
        if (extension.name() == dataVersionName) {
            const QByteArray digits = extension.value();
            bool ok = !digits.isEmpty();
            // Digits are tested by hand because toULongLong also takes a sign and surrounding
            // blanks, so "+1" would otherwise pass.
            for (const char c : digits)
                ok = ok && c >= '0' && c <= '9';
            const qulonglong value = ok ? digits.toULongLong(&ok, 10) : 0;
            // The range test must precede the narrowing: 4294967296 fits the 64-bit value, but
            // would become 0 in a 32-bit unsigned and pass the version check.
            if (!ok || value > std::numeric_limits<unsigned>::max())
                throw refuse(Refusal::UnreadableDataVersion,
                             QStringLiteral("Failed to get data version from JoinKit extension."));
            dataVersion = unsigned(value);
        } else if (extension.name() == chunkingName) {
            // A text from another member: whatever the chunker throws for it
            // (ConfigurationException included) is a refusal of the kit.
            try {
                chunker.emplace(extension.value());
            } catch (const Exception& e) {
                throw refuse(Refusal::UnsupportedChunking,
                             "Unsupported chunking configuration found in JoinKit: " + e.message());
            }
        } else if (extension.mandatory() != 0) {
            // An unknown entry with mandatory 0 does not get here and is ignored, so optional
            // entries can be added without shutting out this reader.
            throw refuse(Refusal::UnsupportedExtension,
                         "Unsupported extension found in JoinKit: " + extension.name().left(quotedNameLength));
        }
    }
    // Only after every entry: an unknown mandatory entry is refused as such
    // whatever the data version says.
    if (dataVersion > maximumDataVersion)
        throw refuse(Refusal::UnsupportedDataVersion,
                     QStringLiteral("Unsupported data version. Received v%1, our max is v%2.")
                         .arg(dataVersion)
                         .arg(maximumDataVersion));
    return Format{dataVersion, chunker ? *chunker : StreamChunker(4096, 32768, 1)};
}
