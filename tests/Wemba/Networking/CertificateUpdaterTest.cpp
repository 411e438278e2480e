/*
 * Drives CertificateUpdater through the cases in which it signs a new certificate for its own
 * device, and those in which it keeps the old one. The fixture supplies the updater's clock and a
 * listener with settable addresses, so a test changes state, moves `now` and then triggers an
 * update by a direct call, a hub signal or the monitor. New own certificates come back through the
 * database's signal into `stored`, whose size counts the rebuilds. What was published is read back
 * with own(), and the timer's interval shows when the updater means to look again.
 */
#include "Support/HubDevice.h"

#include "Wemba/Networking/CertificateUpdater.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketListener.h"

#include <gtest/gtest.h>

#include <QThreadPool>

namespace CertificateUpdaterTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include

namespace {

// A listener whose addresses the test sets.
class AddressListener : public Packet::Listener {
public:
    QSet<QUrl> addresses() const override { return urls; }
    QSet<QUrl> urls;
};

// Registered by one test while the updater already exists, to change the set of served procedures.
inline constexpr Identifier<16> extraId("0badc0ffee0ddf00d15ea5e0123456aa");
using Extra = RPC::Procedure<PylvanNone, PylvanNone, extraId>;

constexpr qint64 hourMs = 3600 * 1000;

// A device with an updater on a clock the test moves, and the own
// certificates its database stored.
class CertificateUpdaterTest : public ::testing::Test {
protected:
    // The recording connection is made before the updater is created, so even the first
    // certificate is counted.
    CertificateUpdaterTest() : device(pool)
    {
        auto owned = std::make_unique<AddressListener>();
        // The raw pointer stays behind so that tests can change the addresses after the hub's list
        // has received the object.
        listener = owned.get();
        device.hub->listeners().emplace_back(owned.release());
        listener->urls = {QUrl(QStringLiteral("tcp://192.0.2.1:4000"))};
        QObject::connect(&device.hub->certificates(), &CertificateDatabase::certificateUpdated,
                         [this](const PeerCertificate& certificate, const PeerCertificate&) {
                             // The database reports certificates of any device, so others are
                             // filtered out by key.
                             if (certificate.encodedPeerKey() == device.peer().encode())
                                 stored.push_back(certificate);
                         });
        // The lambda reads `now` on each call, so advancing the member moves the updater's time
        // without sleeping.
        updater = std::make_unique<CertificateUpdater>(*device.hub, device.map, device.hub->certificates(), nullptr,
                                                       [this] { return now; });
    }
    ~CertificateUpdaterTest() override
    {
        // The updater refers to the hub, the map and the database inside `device`, so it goes
        // first. Waiting for the pool then lets running jobs end before the device is destroyed.
        updater.reset();
        pool.waitForDone();
    }

    // Gives a default-constructed certificate while none is stored, which the first test relies
    // on.
    PeerCertificate own() const { return device.hub->certificates().getCertificate(device.peer()); }
    void advance(qint64 ms) { now = now.addMSecs(ms); }

    // Declared before `device`, whose constructor takes it, and therefore destroyed after it.
    QThreadPool pool;
    Device device;
    AddressListener* listener = nullptr;
    QDateTime now = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
    std::vector<PeerCertificate> stored;
    std::unique_ptr<CertificateUpdater> updater;
};

} // namespace

TEST_F(CertificateUpdaterTest, BuildsNothingUntilCalledThenSignsTheHubsState)
{
    // Construction alone neither arms the timer nor stores a certificate.
    EXPECT_FALSE(updater->timer().isActive());
    EXPECT_EQ(own(), PeerCertificate());

    updater->updateOwnCertificate();
    ASSERT_EQ(stored.size(), 1u);
    const PeerCertificate certificate = own();
    EXPECT_TRUE(certificate.verify());
    EXPECT_EQ(certificate.peerKey(), device.peer());
    EXPECT_EQ(certificate.addresses(), listener->urls);
    EXPECT_EQ(certificate.encodedAddresses(), Set<QString>{QStringLiteral("tcp://192.0.2.1:4000")});
    EXPECT_EQ(certificate.encodedProtocols(), device.map.bloomFilter().serialize());
    // The freshness is the injected clock's time, so it can be compared exactly.
    EXPECT_EQ(certificate.freshness(), now);
    EXPECT_TRUE(certificate.owner().isEmpty());
    EXPECT_TRUE(certificate.jurisdiction().isEmpty());
    EXPECT_TRUE(certificate.extensions().isEmpty());
    EXPECT_TRUE(updater->timer().isActive());
    // One day in milliseconds: 24 * 3600 * 1000.
    EXPECT_EQ(updater->timer().interval(), 86400000);
}

TEST_F(CertificateUpdaterTest, AnUnchangedCertificateStaysForADay)
{
    updater->updateOwnCertificate();
    const PeerCertificate first = own();
    struct Step {
        qint64 atMs;
        bool rebuilt;
    };
    // Ages counted from the first certificate.
    for (const Step& step : {Step{23 * hourMs, false}, Step{24 * hourMs, false}, Step{25 * hourMs, true}}) {
        // Set from the first certificate rather than added up, so the steps don't accumulate.
        now = first.freshness().addMSecs(step.atMs);
        updater->updateOwnCertificate();
        EXPECT_EQ(own().freshness(), step.rebuilt ? now : first.freshness()) << step.atMs;
        EXPECT_EQ(updater->timer().interval(), 86400000) << step.atMs;
    }
    // The first build and the one at 25 hours.
    EXPECT_EQ(stored.size(), 2u);
}

TEST_F(CertificateUpdaterTest, ANewListenerIsPublishedHalfASecondAfterAConnectionChange)
{
    updater->updateOwnCertificate();
    const QUrl added(QStringLiteral("udp://192.0.2.1:4001"));
    listener->urls.insert(added);
    // Moves the clock so that the new certificate's freshness differs from the first one's.
    advance(1000);

    emit device.hub->connected(PrivateKey::random().publicKey(), QUrl(QStringLiteral("memory://other")));
    // The change shortens the wait from a day to half a second; the address itself is not yet
    // published.
    EXPECT_EQ(updater->timer().interval(), 500);
    EXPECT_TRUE(updater->timer().isActive());
    EXPECT_EQ(stored.size(), 1u) << "nothing before the timer fires";
    // The timer runs in real time on the event loop while `now` stands still, hence the exact
    // freshness below.
    spinUntil([&] { return stored.size() == 2; });
    EXPECT_TRUE(own().addresses().contains(added));
    EXPECT_EQ(own().freshness(), now);

    // A disconnection re-arms the same short timer.
    emit device.hub->disconnected(PrivateKey::random().publicKey());
    EXPECT_EQ(updater->timer().interval(), 500);
}

TEST_F(CertificateUpdaterTest, ANewServiceOrAStoredLaterCertificateWithOtherAddressesIsReplaced)
{
    updater->updateOwnCertificate();
    advance(1000);
    // Adding a handler changes the map's filter while the addresses stay the same, so the second
    // certificate is due to the service alone.
    device.map.addSync<Extra>([](RPC::Connection&, const PylvanNone& request) { return request; });
    updater->updateOwnCertificate();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(RPC::Protocol::Filter::deserialize(own().encodedProtocols()).implements({Extra::identifier()}));

    // A certificate of this device from an hour ahead, elsewhere: the own
    // state wins although it is older.
    ASSERT_TRUE(device.hub->certificates().addCertificate(
        TestCertificates::make(device.key, now.addSecs(3600), device.map.identifiers(), {"tcp://198.51.100.9:1"}),
        true));
    // The injected certificate is dated 3600 seconds ahead; after this step the clock is still
    // 3599 seconds behind it, so the rebuild must replace a later date with an earlier one.
    advance(1000);
    updater->updateOwnCertificate();
    EXPECT_EQ(own().freshness(), now);
    EXPECT_EQ(own().addresses(), listener->urls);
}

// Wired as the network stack wires it: the monitor's report of a change of
// the machine's addresses rebuilds the certificate at once, and a report
// that changes nothing the listeners publish rebuilds nothing.
TEST_F(CertificateUpdaterTest, AChangeOfTheMachinesAddressesIsPublishedAtOnce)
{
    QObject::connect(device.monitor, &NetworkMonitor::addressesChanged, updater.get(),
                     &CertificateUpdater::onAddressesChanged);
    updater->updateOwnCertificate();
    ASSERT_EQ(stored.size(), 1u);

    advance(1000);
    // The signal alone is no reason to rebuild: the listener's addresses still match the
    // certificate.
    emit device.monitor->addressesChanged({});
    EXPECT_EQ(stored.size(), 1u) << "the same addresses: nothing rebuilt";

    const QUrl moved(QStringLiteral("tcp://198.51.100.4:4000"));
    listener->urls = {moved};
    advance(1000);
    // The reported address differs from the listener's on purpose: the certificate must carry what
    // the listener publishes, not the signal's argument.
    emit device.monitor->addressesChanged(Set<QHostAddress>{QHostAddress(QStringLiteral("192.0.2.1"))});
    ASSERT_EQ(stored.size(), 2u) << "rebuilt without waiting for a timer";
    EXPECT_TRUE(stored.back().verify());
    EXPECT_EQ(own().addresses(), QSet<QUrl>{moved});
    EXPECT_EQ(own().freshness(), now);
    EXPECT_EQ(updater->timer().interval(), 86400000);
}

TEST_F(CertificateUpdaterTest, AtMostFiveCertificatesAMinute)
{
    // A new port on each pass makes every call want a rebuild. The calls fall at seconds 1 to 6;
    // the first five succeed, and the sixth only sets the timer to a minute.
    for (int i = 0; i < 6; ++i) {
        listener->urls = {QUrl(QStringLiteral("tcp://192.0.2.1:%1").arg(5000 + i))};
        advance(1000);
        updater->updateOwnCertificate();
        EXPECT_EQ(updater->timer().interval(), i < 5 ? 86400000 : 60000) << i;
    }
    EXPECT_EQ(stored.size(), 5u);
    // Port 5005 belongs to the refused sixth pass.
    EXPECT_FALSE(own().addresses().contains(QUrl(QStringLiteral("tcp://192.0.2.1:5005"))));

    // A minute after the first rebuild there is room again.
    advance(55001);
    updater->updateOwnCertificate();
    EXPECT_EQ(stored.size(), 6u);
    // The address refused earlier is now published.
    EXPECT_EQ(own().addresses(), listener->urls);
}

} // namespace CertificateUpdaterTestLocal
