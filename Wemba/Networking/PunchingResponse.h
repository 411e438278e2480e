#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PunchingSuccess.h"

#include <QUrl>

// The rendezvous's answer: whether punching is under way, and the URLs under
// which it sees the target. The local address is left empty and not read.
#define PUNCHING_RESPONSE_FIELDS(F)           \
    F(success, PunchingSuccess)               \
    F(encodedLocalAddress, QString)           \
    F(encodedRemoteAddresses, Set<QString>)

class PunchingResponse : public Record<PunchingResponse> {
    WEMBA_RECORD(PunchingResponse, PUNCHING_RESPONSE_FIELDS)

public:
    PunchingResponse(const PunchingSuccess& successValue, const QString& encodedLocalAddressValue,
                     const Set<QString>& encodedRemoteAddressesValue)
    {
        success(successValue);
        encodedLocalAddress(encodedLocalAddressValue);
        encodedRemoteAddresses(encodedRemoteAddressesValue);
    }

    QUrl localAddress() const;
    PunchingResponse& localAddress(const QUrl& address);
    // Each text read in tolerant mode; texts naming one URL give one element.
    Set<QUrl> remoteAddresses() const;
    PunchingResponse& remoteAddresses(const Set<QUrl>& addresses);
};

Q_DECLARE_METATYPE(PunchingResponse)
