/*
 * Loads a fixed set of peer certificates and checks each one, so a caller gets either the whole
 * set or an exception.
 */
#include "Pylvan/Certificates.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Serialization/ModelFromBix.h"

QSet<PeerCertificate> Certificates::loadDefaultPeers()
{
    // Registers the bundle explicitly, which Qt needs when resources are linked from a static
    // library; the ":" paths resolve only after that.
    Q_INIT_RESOURCE(certificates);
    return loadDefaultPeers(QStringLiteral(":"));
}

QSet<PeerCertificate> Certificates::loadDefaultPeers(const QString& directory)
{
    QSet<PeerCertificate> result;
    for (const QString& name : {QStringLiteral("P1"), QStringLiteral("P3"), QStringLiteral("P5")}) {
        const PeerCertificate certificate =
            ModelFromBix::readFile<PeerCertificate>(QStringLiteral("%1/%2.PeerCertificate").arg(directory, name), true);
        if (certificate == PeerCertificate() || !certificate.verify())
            throw ConfigurationException(QStringLiteral("Internal %1 certificate corrupt.").arg(name), {}, HERE);
        result.insert(certificate);
    }
    return result;
}
