#include "Wemba/Model/Signature.h"

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Cryptography/SignedDigestCheck.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Model/Constants.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QLocale>

WEMBA_RECORD_DEFINE(Signature, "bc7d1c2c3a269409528e878d18eaa219")

QString Signature::timestampText(const QDateTime& timestamp)
{
    return QLocale::c().toString(timestamp, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz t"));
}

Sponge Signature::digest(const QByteArray& data, const QDateTime& timestamp)
{
    // Public data only, hashed within the call that uses it: the state stays
    // open from construction to destruction, not once per absorb and squeeze.
    Sponge sponge(QByteArray(Model::Constants::signingConstant, sizeof Model::Constants::signingConstant), false,
                  Sponge::heldOpen);
    sponge.absorb(data);
    sponge.absorb(timestampText(timestamp).toUtf8());
    return sponge;
}

Signature Signature::sign(const QByteArray& data, const PrivateKey& key)
{
    Signature result;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    result.signature(key.sign(digest(data, now)).toQByteArray());
    result.publicKey(key.publicKey().encode());
    result.timestamp(now);
    return result;
}

bool Signature::verify(const QByteArray& data) const
{
    if (isEmpty())
        return false;
    const std::optional<PublicKey> key = PublicKey::from(publicKey(), std::nothrow);
    if (!key) {
        LOG_ERROR("Invalid public key");
        return false;
    }
    const QByteArray signedDigest = signature();
    if (signedDigest.size() != PublicKey::signedDigestBytes)
        return false;
    // What is signed is public: each thread keeps one digest sponge open for
    // all its checks, reset from a seeded one, so that a check opens and
    // closes no protected page.
    thread_local const Sponge seededDigest(
        QByteArray(Model::Constants::signingConstant, sizeof Model::Constants::signingConstant), false,
        Sponge::heldOpen);
    thread_local Sponge checkDigest(seededDigest, Sponge::heldOpen);
    checkDigest = seededDigest;
    checkDigest.absorb(data);
    checkDigest.absorb(timestampText(timestamp()).toUtf8());
    unsigned char expected[Sponge::seedBytes];
    checkDigest.squeeze(expected, sizeof expected);
    return signedDigestMatches(*key, expected, signedDigest);
}

Signature Signature::sign(const ModelObject& record, const PrivateKey& key)
{
    return sign(ModelToBix::convert(record, true), key);
}

bool Signature::verify(const ModelObject& record) const
{
    return verify(ModelToBix::convert(record, true));
}
