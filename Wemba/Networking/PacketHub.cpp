/*
 * Makes the hub's value types known to Qt's queued signals.
 */
#include "Wemba/Networking/PacketHub.h"

#include "Wemba/Networking/PacketConnecting.h"

#include <mutex>

Packet::Hub::Hub(QObject* parent) : QObject(parent)
{
    static std::once_flag registered;
    // Runs once per process, even when several threads construct hubs.
    std::call_once(registered, [] {
        qRegisterMetaType<Packet::State>("Packet::State");
        qRegisterMetaType<PeerKey>("PeerKey");
        qRegisterMetaType<Set<PeerKey>>("Set<PeerKey>");
    });
}

Packet::Hub::~Hub() = default;
