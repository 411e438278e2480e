#pragma once

#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Pylvan/Model/ProjectVersionObject.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/StreamChunker.h"

#include <QByteArray>

// What a newly admitted device needs to open a project it never held: the
// root version, an access-control list (as AccessControl::serialize writes
// it), the version details and the content key (both only for roles that may
// read), the metadata key, and the format of the project as extension entries
// (each the Bix form, with type identifier, of an Extension record):
// "DataVersion" (decimal ASCII, mandatory when above 1) and
// "ContentChunkingAlgorithm" (the content chunker's configuration text,
// mandatory).
//
// A kit travels in the clear only inside an encrypted peer connection;
// elsewhere it is sealed to the invited member's invitation key as an entry
// among a set of raw extension bytes:
//
//   "joinKit:" | recipient key (32) | ephemeral public key (32) | nonce (24) |
//   box of the kit's Bix form with type identifier (n + 16)
//
// 112 + n bytes in all, new bytes for every sealing.
#define JOIN_KIT_FIELDS(F)                    \
    F(rootVersion, ProjectVersionObject)      \
    F(accessControl, QByteArray)              \
    F(versionInfo, ProjectVersionInfo)        \
    F(contentKey, QByteArray)                 \
    F(metadataKey, QByteArray)                \
    F(extensions, Set<QByteArray>)

class JoinKit : public Record<JoinKit> {
    WEMBA_RECORD(JoinKit, JOIN_KIT_FIELDS)

public:
    JoinKit(const ProjectVersionObject& rootVersionValue, const QByteArray& accessControlValue,
            const ProjectVersionInfo& versionInfoValue, const QByteArray& contentKeyValue,
            const QByteArray& metadataKeyValue, const Set<QByteArray>& extensionsValue)
    {
        rootVersion(rootVersionValue);
        accessControl(accessControlValue);
        versionInfo(versionInfoValue);
        contentKey(contentKeyValue);
        metadataKey(metadataKeyValue);
        extensions(extensionsValue);
    }

    // The leading bytes of a sealed entry.
    static const QByteArray entryPrefix;
    // The highest data version this device reads.
    static constexpr unsigned maximumDataVersion = 1;
    // Bounds on a kit from a peer, checked before anything in it is decoded:
    // a kit carries two format entries today, and a list of a few kilobytes
    // per member.
    static constexpr int maximumExtensions = 64;
    static constexpr int maximumExtensionBytes = 64 * 1024;
    static constexpr int maximumAccessControlBytes = 16 * 1024 * 1024;

    // Which refusal format() made.
    enum class Refusal {
        None,
        // More or larger entries than the bounds above.
        TooLarge,
        Malformed,
        UnreadableDataVersion,
        UnsupportedDataVersion,
        UnsupportedChunking,
        UnsupportedExtension,
    };

    // The format a kit asks of the joining device.
    struct Format {
        unsigned dataVersion;
        // The chunker of the content store; (4096, 32768, 1) without the
        // "ContentChunkingAlgorithm" entry.
        StreamChunker contentChunker;
    };

    // The "DataVersion" extension entry for a data version.
    static QByteArray dataVersionExtension(unsigned dataVersion);
    // The "ContentChunkingAlgorithm" extension entry for a configuration text.
    static QByteArray chunkingExtension(const QByteArray& configuration);

    // False for the empty kit (logged at Bug "Join kit is empty.") and for a
    // kit without access-control bytes. Never throws.
    bool isValid() const;

    // A new entry sealing this kit to the recipient, under a fresh ephemeral
    // key pair and nonce. Throws the RuntimeException of the box when it
    // cannot be made.
    QByteArray asEncryptedExtension(const PublicKey& recipient) const;

    // The bytes after the recipient key (offset 40 on) of an entry addressed
    // to the recipient among the elements, or empty when there is none. Of
    // several such entries the one first in the set's order. Never throws.
    static QByteArray fromExtensions(const Set<QByteArray>& extensions, const PublicKey& recipient);

    // Opens what fromExtensions found with the invitation private key whose
    // public key is recipient. The kit is not checked; bytes of another
    // record type give the empty kit. Throws RuntimeException "Invitation key
    // does not match the join kit's recipient.", "Invalid size byte array for
    // public key" for fewer than 32 bytes, and the box's failures ("Could not
    // decrypt message", "box is too small for encrypted data").
    static JoinKit open(const QByteArray& remainder, const PrivateKey& invitationKey, const PublicKey& recipient);

    // Reads the extension entries, then checks the data version. Throws
    // RuntimeException "JoinKit has too many or too large extensions."
    // (beyond the bounds, before any entry is decoded), "Malformed extension
    // in JoinKit", "Failed to get data version from JoinKit extension.",
    // "Unsupported chunking configuration found in JoinKit: " with the
    // chunker's message, "Unsupported extension found in JoinKit: " with the
    // first 20 characters of an unknown mandatory entry's name, or, once
    // every entry is read, "Unsupported data version. Received v%1, our max
    // is v%2.". The refusal made is written to refusal when given (None when
    // the kit is read).
    Format format(Refusal* refusal = nullptr) const;
};

Q_DECLARE_METATYPE(JoinKit)
