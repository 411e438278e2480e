#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/PeerFilter.h"

#include <QObject>

class CertificateDatabase;

// An object the certificate database tells, queued on the listener's thread,
// about every certificate it stores or drops and every key or hint that
// became wanted.
// Made by CertificateDatabase::addListener, which makes the database its
// parent.
class CertificateListener : public QObject {
    Q_OBJECT
public:
    explicit CertificateListener(CertificateDatabase& database);

public slots:
    virtual void certificateUpdated(const PeerCertificate& certificate) = 0;
    // Do nothing unless overridden.
    virtual void requestKeys(const Set<PeerKey>& keys);
    virtual void requestHints(const Set<PeerFilter>& hints);
    virtual void certificatesDropped(const Set<PeerKey>& keys);

protected:
    CertificateDatabase& _database;
};
