#pragma once

#include "Wemba/Networking/PeerCertificate.h"

#include <QSet>
#include <QString>

// The peer certificates built into the program, so that a fresh device knows
// some peers of the network. The program entry adds them to the certificate
// database at start-up.
class Certificates {
public:
    Certificates() = delete;

    // P1, P3 and P5 of the resource bundle "certificates". Throws
    // ConfigurationException "Internal <name> certificate corrupt." for the
    // first one that is missing, of another record type or does not verify.
    static QSet<PeerCertificate> loadDefaultPeers();
    // The same, read from "<directory>/<name>.PeerCertificate".
    static QSet<PeerCertificate> loadDefaultPeers(const QString& directory);
};
