#pragma once

#include "Support/FakeHub.h"

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Web/Server/Connection.h"

#include <QList>

#include <memory>
#include <vector>

// Records what a packet connection delivers.
class RecordingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray& packet) override { packets.append(packet); }
    void disconnected() override { ++disconnects; }

    QList<QByteArray> packets;
    int disconnects = 0;
};

// A hub double for the HTTP tunnel's accepting side: it makes the connection
// of every candidate handed to it, with a recording dispatcher of its own,
// and keeps both until the test drops them.
class TunnelHub : public FakeHub {
public:
    struct Session {
        RecordingDispatcher dispatcher;
        std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> connection;
        Web::Server::State& state() const { return static_cast<Web::Server::Connection&>(*connection).state(); }
    };

    void addConnected(Packet::Connecting& candidate) override
    {
        auto session = std::make_unique<Session>();
        session->connection = candidate.makeConnection(session->dispatcher, nullptr);
        sessions.push_back(std::move(session));
    }

    std::vector<std::unique_ptr<Session>> sessions;
};
