/*
 * Gives the optional notifications empty bodies, so that a listener overrides only those it acts
 * on besides certificateUpdated.
 */
#include "Wemba/Networking/CertificateListener.h"

#include "Wemba/Networking/CertificateDatabase.h"

CertificateListener::CertificateListener(CertificateDatabase& database) : QObject(&database), _database(database) {}

void CertificateListener::requestKeys(const Set<PeerKey>&) {}

void CertificateListener::requestHints(const Set<PeerFilter>&) {}

void CertificateListener::certificatesDropped(const Set<PeerKey>&) {}
