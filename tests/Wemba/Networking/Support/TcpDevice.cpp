/*
 * Serves two of the test procedures: EchoJson returns its request, and Bytes answers with as many
 * 'r' characters as "size" asks for.
 */
#include "TcpDevice.h"

#include "TestProcedures.h"

#include "Wemba/Networking/NameResponse.h"

using namespace TestProcedures;

TcpDevice::TcpDevice()
{
    map.addSync<EchoJson>([](RPC::Connection&, const QJsonObject& request) { return request; });
    map.addSync<Bytes>([](RPC::Connection&, const QJsonObject& request) {
        return QByteArray(request.value(QStringLiteral("size")).toInt(), 'r');
    });
}

TcpDevice::~TcpDevice()
{
    // Runs before any member is destroyed, so pool jobs still find the map.
    pool.waitForDone();
}

void TcpDevice::learnPublicAddress(const QUrl& address)
{
    nameClient.onResponse(NameResponse::create(address, nameServer));
}
