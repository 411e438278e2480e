#pragma once

// The unit tests' world of a realm client: the lease-counting hub double
// serving the realm server's stand-in itself, a realm key, and realm time
// that moves by hand.
#include "ManualRealmClock.h"
#include "RealmTesting.h"

#include "Support/FakeHub.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QUrl>

#include <functional>

#include <gtest/gtest.h>

struct FakeRealmWorld : ::testing::Test {
    ~FakeRealmWorld() override
    {
        realmSide.release();
        pool.waitForDone();
        drainEvents();
    }

    void connectRealm(bool emitSignal = true)
    {
        hub.setConnected(realm, true);
        if (emitSignal)
            emit hub.connected(realm, QUrl("tcp://127.0.0.1:1"));
    }
    // Runs the event loop, deferred deletions included, until the condition
    // holds; false after 30 s, a bound that only guards against a hang.
    static bool spinUntil(const std::function<bool()>& condition)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!condition()) {
            if (elapsed.hasExpired(30000))
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return true;
    }
    // Lets the pool answer and the answers arrive.
    void settle()
    {
        pool.waitForDone();
        drainEvents();
    }

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    RealmTesting::RealmServerStandIn realmSide{map};
    FakeHub hub{&map};
    ManualRealmClock clock;
    PeerKey realm = RealmTesting::newPeer();
};
