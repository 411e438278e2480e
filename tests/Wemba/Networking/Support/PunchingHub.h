/*
 * Replaces a hub's address lookup, outgoing calls and candidate intake with records that a test
 * fills or reads. Addresses and calls share one mutex, so they can be used from several threads;
 * the candidate list and the two counters are touched without it.
 */
#pragma once

#include "Support/FakeHub.h"

#include "Wemba/Networking/PacketConnecting.h"

#include <QHash>
#include <QMutex>
#include <QUrl>

#include <memory>
#include <vector>

// A hub for the hole-punching tests: the test says under which address each
// device is connected, every call is recorded and left unanswered until the
// test answers it, and handed candidates are kept until they fail.
class PunchingHub : public FakeHub {
public:
    struct Call {
        PeerKey peer;
        QByteArray procedureId;
        QByteArray payload;
        // Shared rather than unique so that a Call can be copied: calls() hands out copies, and
        // answering through one answers the recorded promise.
        std::shared_ptr<RPC::PromiseBase> promise;
    };

    // Any thread.
    void setAddress(const PeerKey& peer, const QUrl& address)
    {
        QMutexLocker lock(&_lock);
        _addresses.insert(peer, address);
    }
    QUrl connectedAddress(const PeerKey& peer) const override
    {
        QMutexLocker lock(&_lock);
        // A peer with no address set yields an empty QUrl.
        return _addresses.value(peer);
    }
    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        QMutexLocker lock(&_lock);
        _calls.push_back({peer, procedureId, payload, std::shared_ptr<RPC::PromiseBase>(std::move(promise))});
    }
    std::vector<Call> calls() const
    {
        QMutexLocker lock(&_lock);
        return _calls;
    }

    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override
    {
        Packet::Connecting* raw = candidate.get();
        // A success is only counted; the candidate stays in the list.
        QObject::connect(raw, &Packet::Connecting::succeeded, this, [this] { ++succeeded; });
        QObject::connect(raw, &Packet::Connecting::failed, this, [this](Packet::Connecting& done) {
            ++failed;
            for (auto it = candidates.begin(); it != candidates.end(); ++it) {
                if (it->get() == &done) {
                    // The candidate may still be emitting failed when its deleter runs here; erase
                    // also invalidates the iterator, hence the break.
                    candidates.erase(it);
                    break;
                }
            }
        });
        candidates.push_back(std::move(candidate));
    }

    std::vector<std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>> candidates;
    int succeeded = 0;
    int failed = 0;

private:
    mutable QMutex _lock;
    QHash<PeerKey, QUrl> _addresses;
    std::vector<Call> _calls;
};
