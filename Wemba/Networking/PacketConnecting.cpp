#include "Wemba/Networking/PacketConnecting.h"

#include "Wemba/Networking/PacketConnection.h"

Packet::Connecting::Connecting(QObject* parent) : QObject(parent)
{
    // Connected first, so every other receiver already sees the new status.
    connect(this, &Connecting::succeeded, this, [this] { _status = Succeeded; }, Qt::DirectConnection);
    connect(this, &Connecting::failed, this, [this] { _status = Failed; }, Qt::DirectConnection);
}

Packet::Connecting::~Connecting()
{
    if (_status == Pending)
        emit failed(*this);
}
