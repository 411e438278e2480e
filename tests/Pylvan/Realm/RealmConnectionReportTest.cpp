// The realm connection report on the device's real hub and realm database,
// its time moved by hand and the hub's events given by the test: one Warning
// per episode a realm cannot be reached, one Notice when it is back, nothing
// for the attempts in between or for a realm that connects in time.
#include "Pylvan/Realm/Support/RealmClientWorld.h"

#include "Pylvan/Realm/ConnectionReport.h"
#include "Support/LogCapture.h"

namespace RealmConnectionReportTestLocal {

namespace {

using RealmTesting::configJson;
using TestSupport::LogCapture;

class RealmConnectionReportTest : public RealmClientWorld::Fixture {
protected:
    RealmConnectionReportTest()
    {
        writeRealm(nowhere, configJson(nowhere, "Nowhere"));
        open();
        report = std::make_unique<Realm::ConnectionReport>(device.hub(), *database, clock);
    }

    QString key() const { return nowhere.encodeBase64(); }
    // The report's lines of that severity (the hub and the database log
    // lines of their own).
    QStringList logged(Severity severity) const
    {
        QStringList texts;
        for (const LogEvent& event : capture.events()) {
            const QString text = event.message();
            if (event.severity == severity
                && (text.startsWith("Cannot reach realm ") || text.startsWith("Lost the connection to realm ")
                    || text.startsWith("Connected to realm ")))
                texts << text;
        }
        return texts;
    }

    const PeerKey nowhere = RealmTesting::newPeer();
    const QUrl address = QUrl("tcp://127.0.0.1:18471");
    LogCapture capture;
    std::unique_ptr<Realm::ConnectionReport> report;
};

TEST_F(RealmConnectionReportTest, ARealmNotReachedInTimeGetsOneWarningAndItsReturnOneNotice)
{
    report->watch(nowhere);
    clock.advance(Realm::ConnectionReport::unreachableMs - 1);
    EXPECT_TRUE(logged(Severity::Warning).isEmpty());
    clock.advance(1);
    const QStringList warnings = logged(Severity::Warning);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], "Cannot reach realm \"Nowhere\" (\"" + key()
                               + "\"): no connection within 15 s. The device keeps trying, waiting up to 300 s "
                                 "between attempts");
    // The hub keeps trying; watching again (a new lease) does not warn again.
    clock.advance(10 * Realm::ConnectionReport::unreachableMs);
    report->watch(nowhere);
    clock.advance(10 * Realm::ConnectionReport::unreachableMs);
    EXPECT_EQ(logged(Severity::Warning).size(), 1);
    EXPECT_TRUE(logged(Severity::Notice).isEmpty());

    report->connected(nowhere, address);
    report->connected(nowhere, address);
    EXPECT_EQ(logged(Severity::Notice),
              QStringList{"Connected to realm \"Nowhere\" (\"" + key() + "\") again, at tcp://127.0.0.1:18471"});
}

TEST_F(RealmConnectionReportTest, EachLostConnectionIsOneEpisode)
{
    report->watch(nowhere);
    report->connected(nowhere, address);
    clock.advance(2 * Realm::ConnectionReport::unreachableMs);
    EXPECT_TRUE(logged(Severity::Warning).isEmpty() && logged(Severity::Notice).isEmpty())
        << capture.messages().join('\n').toStdString();

    for (int episode = 1; episode <= 2; ++episode) {
        report->disconnected(nowhere);
        report->disconnected(nowhere);
        clock.advance(10 * Realm::ConnectionReport::unreachableMs);
        const QStringList warnings = logged(Severity::Warning);
        ASSERT_EQ(warnings.size(), episode) << warnings.join('\n').toStdString();
        EXPECT_EQ(warnings.last(), "Lost the connection to realm \"Nowhere\" (\"" + key()
                                       + "\"): its session ended. The device reconnects by itself, waiting up to "
                                         "300 s between attempts");
        report->connected(nowhere, address);
        EXPECT_EQ(logged(Severity::Notice).size(), episode);
    }
}

TEST_F(RealmConnectionReportTest, ARealmThatConnectsInTimeOrIsNotWatchedLogsNothing)
{
    report->watch(nowhere);
    clock.advance(Realm::ConnectionReport::unreachableMs / 2);
    report->connected(nowhere, address);
    clock.advance(2 * Realm::ConnectionReport::unreachableMs);

    const PeerKey stranger = RealmTesting::newPeer();
    report->connected(stranger, address);
    report->disconnected(stranger);
    clock.advance(2 * Realm::ConnectionReport::unreachableMs);
    EXPECT_TRUE(logged(Severity::Warning).isEmpty() && logged(Severity::Notice).isEmpty())
        << capture.messages().join('\n').toStdString();
}

} // namespace

} // namespace RealmConnectionReportTestLocal
