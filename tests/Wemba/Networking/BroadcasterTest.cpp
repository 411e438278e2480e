/*
 * Tests the UDP announcement of a device's certificate: when it is sent, how the interval grows,
 * what is answered and which incoming datagrams are dropped. The fixture replaces the list of
 * broadcast addresses and the write function, so outgoing datagrams end up in a vector, while
 * incoming ones travel through the real port over loopback. Tests publish the own certificate
 * through the database, deliver datagrams, and then look at the database and the recorded writes.
 * A final test runs two complete broadcasters in a child process within a network namespace. Tests
 * that hold the port exclude each other across processes by a file lock.
 */
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/EventLoop.h"
#include "Support/LogCapture.h"
#include "Wemba/Networking/Support/Certificates.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Broadcaster.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/NameResponseBody.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <vector>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace BroadcasterTestLocal {

namespace {

// Tests of other processes (ctest runs them in parallel) bind the broadcast
// port on the host too, and a unicast datagram reaches only one of the
// sockets sharing it: each test holding the port holds this lock while it
// runs.
class BroadcastPortLock {
public:
    // The file name contains the port, so every process competes for the same file, and LOCK_EX
    // blocks until the holder lets go. O_CLOEXEC keeps programs started meanwhile from inheriting
    // the descriptor, which would prolong the lock beyond this object.
    BroadcastPortLock()
        : _fd(::open(QStringLiteral("%1/pylvan-test-udp-%2.lock")
                         .arg(QDir::tempPath())
                         .arg(Broadcaster::port)
                         .toLocal8Bit()
                         .constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (_fd >= 0)
            ::flock(_fd, LOCK_EX);
    }
    // Closing the descriptor releases the lock. The file stays, because a process that recreated
    // it would lock a different file from one still waiting on the old one.
    ~BroadcastPortLock()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    // A copy would close the same descriptor a second time.
    BroadcastPortLock(const BroadcastPortLock&) = delete;
    BroadcastPortLock& operator=(const BroadcastPortLock&) = delete;

private:
    int _fd;
};

using TestCertificates::make;

struct Sent {
    QByteArray datagram;
    QHostAddress address;
    quint16 port;
};

// Builds the form on the wire: the prefix, then the certificate in bix without its type
// identifier. A datagram that includes the identifier is dropped, as a test below checks.
QByteArray datagram(const QByteArray& prefix, const PeerCertificate& certificate)
{
    return prefix + ModelToBix::convert(certificate, false);
}

// A broadcaster on a fresh database whose broadcast addresses the test
// chooses and whose datagrams it records instead of sending them; it still
// listens on the real port, where the test sends unicast datagrams over
// loopback.
class BroadcasterTest : public ::testing::Test {
protected:
    BroadcasterTest()
    {
        // Both functions read the fixture's members at the time of the call, so a test can change
        // targets or failWrites after construction.
        broadcaster = &database.addListener<Broadcaster>(
            own.publicKey(), [this] { return targets; },
            [this](const QByteArray& bytes, const QHostAddress& address, quint16 port) {
                // Recorded before the outcome is chosen, so failed writes appear in sent as well.
                sent.push_back({bytes, address, port});
                return failWrites ? qint64(-1) : qint64(bytes.size());
            });
    }
    // Runs before the members are destroyed, so events still queued are handled while the database
    // and the vector exist.
    ~BroadcasterTest() override { drainEvents(); }

    // Adding the certificate only queues the notification. Once the posted events are sent, the
    // first announcement is recorded, so callers can check sent right away.
    void publishOwn()
    {
        ownCertificate = make(own, QDateTime::currentDateTimeUtc().addSecs(-5));
        database.addCertificate(ownCertificate, true);
        // The queued update only: the timer it starts would fire at once.
        QCoreApplication::sendPostedEvents();
    }

    // The own certificate, announced until the interval is a minute, so
    // that no periodic announcement comes between what a test watches.
    void publishOwnQuietly()
    {
        publishOwn();
        // Calls the sender directly instead of waiting for the timer. From interval 0 this takes
        // five rounds: 200, 1000, 5000, 25000, 60000.
        while (broadcaster->timer().interval() < Broadcaster::maximumIntervalMs)
            broadcaster->sendBroadcastDatagram();
        sent.clear();
    }

    // Sends the datagrams to the broadcaster's port at once (one batch), then
    // a reply carrying a marker certificate, and waits until that is stored.
    bool deliver(const std::vector<QByteArray>& datagrams)
    {
        // A fresh key for each call, so that the wait cannot be met by a marker of an earlier one.
        // The marker goes last and as a reply: when it is stored, the datagrams before it have had
        // their turn, and it provokes no answer that would disturb sent.
        const PrivateKey marker = PrivateKey::random();
        QUdpSocket sender;
        for (const QByteArray& bytes : datagrams)
            sender.writeDatagram(bytes, QHostAddress::LocalHost, Broadcaster::port);
        sender.writeDatagram(datagram(Broadcaster::replyPrefix(), make(marker, QDateTime::currentDateTimeUtc())),
                             QHostAddress::LocalHost, Broadcaster::port);
        return pumpUntil([&] { return database.getCertificate(marker.publicKey()) != PeerCertificate(); });
    }

    // Must stay the first member: it is constructed before the database gets its broadcaster,
    // which binds the port, and destroyed after both are gone.
    BroadcastPortLock portLock;
    CertificateDatabase database;
    PrivateKey own = PrivateKey::random();
    PeerCertificate ownCertificate;
    // Two targets, so one announcement or answer makes two entries in sent. The addresses come
    // from ranges reserved for documentation.
    QList<QHostAddress> targets{QHostAddress(QStringLiteral("192.0.2.255")), QHostAddress(QStringLiteral("198.51.100.255"))};
    bool failWrites = false;
    std::vector<Sent> sent;
    Broadcaster* broadcaster = nullptr;
};

TEST_F(BroadcasterTest, AnnouncesTheOwnCertificateToEveryBroadcastAddressOnAStretchingSchedule)
{
    EXPECT_FALSE(broadcaster->timer().isActive());
    // Another peer's certificate is not announced.
    database.addCertificate(make(PrivateKey::random(), QDateTime::currentDateTimeUtc()), false);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(sent.empty());

    publishOwn();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].datagram, datagram(Broadcaster::announcePrefix(), ownCertificate));
    EXPECT_EQ(sent[0].datagram.left(8), QByteArray::fromHex("da20a95b88517eae"));
    EXPECT_EQ(sent[0].address, targets[0]);
    EXPECT_EQ(sent[1].address, targets[1]);
    EXPECT_EQ(sent[0].port, 12299);
    EXPECT_TRUE(broadcaster->timer().isActive());
    // An interval of 0 would fire on the next pass of the event loop; only posted events have been
    // sent so far, so the schedule is still at its start.
    EXPECT_EQ(broadcaster->timer().interval(), 0);

    // The interval grows fivefold from 200 ms: 1000, 5000, 25000. The next step would be 125000
    // and is capped at 60000, where the repeated last value shows it stays.
    for (int expected : {200, 1000, 5000, 25000, 60000, 60000}) {
        sent.clear();
        broadcaster->sendBroadcastDatagram();
        EXPECT_EQ(broadcaster->timer().interval(), expected);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].datagram, datagram(Broadcaster::announcePrefix(), ownCertificate));
    }
}

TEST_F(BroadcasterTest, PeriodicAnnouncementsBeforeTheOwnCertificateCarryTheEmptyRecord)
{
    // Called by hand, since the timer does not run before the own certificate is known.
    broadcaster->sendBroadcastDatagram();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].datagram, datagram(Broadcaster::announcePrefix(), PeerCertificate()));
    EXPECT_EQ(broadcaster->timer().interval(), 200);
    // Receivers ignore it.
    SourceRateLimiter limiter(Broadcaster::perSourceRate, Broadcaster::totalRate, Broadcaster::maxSources);
    EXPECT_FALSE(Broadcaster::receive(database, limiter, sent[0].datagram, QHostAddress::LocalHost));
}

// Both targets are tried although the first write fails, giving one notice for each, and the timer
// runs on.
TEST_F(BroadcasterTest, FailedWritesAreLoggedAndSendingGoesOn)
{
    TestSupport::LogCapture capture;
    failWrites = true;
    publishOwn();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(capture.count(Severity::Notice), 2);
    EXPECT_TRUE(capture.contains(Severity::Notice, QStringLiteral("Could not write broadcast datagram")));
    EXPECT_TRUE(broadcaster->timer().isActive());
}

TEST_F(BroadcasterTest, ACertificateTooLargeForOneDatagramIsNotSent)
{
    TestSupport::LogCapture capture;
    // The address of 70000 characters alone exceeds what a UDP datagram can carry, which is below
    // 65536 bytes.
    PeerCertificate large = make(own, QDateTime::currentDateTimeUtc(), {TestCertificates::id(1)},
                                 {QStringLiteral("tcp://h/") + QString(70000, QLatin1Char('a'))});
    // Handed straight to the sender, so that the size check there is what is tested. The oversized
    // certificate neither reaches the write function nor starts the timer.
    broadcaster->sendPeerCertificate(Broadcaster::announcePrefix(), large, 500);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(broadcaster->timer().isActive());
    EXPECT_TRUE(capture.contains(Severity::Bug, QStringLiteral("datagram.size() > (int) maxDatagramSize")))
        << capture.messages().join('\n').toStdString();
}

// The answer is owed to the batch, not to each sender, and the own certificate coming back does no
// harm. Replies must stay unanswered, or two devices would keep answering each other.
TEST_F(BroadcasterTest, ABatchOfAnnouncementsGetsOneReplyAndRepliesNone)
{
    publishOwnQuietly();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const PrivateKey a = PrivateKey::random(), b = PrivateKey::random(), c = PrivateKey::random();
    sent.clear();
    ASSERT_TRUE(deliver({datagram(Broadcaster::announcePrefix(), make(a, now)),
                         datagram(Broadcaster::announcePrefix(), make(b, now)),
                         datagram(Broadcaster::announcePrefix(), ownCertificate)}));
    EXPECT_NE(database.getCertificate(a.publicKey()), PeerCertificate());
    EXPECT_NE(database.getCertificate(b.publicKey()), PeerCertificate());
    ASSERT_EQ(sent.size(), 2u) << "one reply, to each broadcast address";
    EXPECT_EQ(sent[0].datagram, datagram(Broadcaster::replyPrefix(), ownCertificate));
    EXPECT_EQ(sent[0].datagram.left(8), QByteArray::fromHex("460686bdb8abb27a"));

    sent.clear();
    ASSERT_TRUE(deliver({datagram(Broadcaster::replyPrefix(), make(c, now))}));
    EXPECT_NE(database.getCertificate(c.publicKey()), PeerCertificate());
    EXPECT_TRUE(sent.empty());
}

TEST_F(BroadcasterTest, AnswersComeAtMostOncePerMinimumInterval)
{
    publishOwnQuietly();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(deliver({datagram(Broadcaster::announcePrefix(), make(PrivateKey::random(), now))}));
    ASSERT_EQ(sent.size(), 2u) << "the first answer goes at once";

    // Announcements right after it are answered once, when the interval ends.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(deliver({datagram(Broadcaster::announcePrefix(), make(PrivateKey::random(), now))}));
    // Holds only if the deliveries were quicker than the interval; on a slow machine the delayed
    // answer may rightly have gone out by now.
    if (sinceFirst.elapsed() < Broadcaster::minimumIntervalMs) {
        EXPECT_EQ(sent.size(), 2u) << "no second answer within the interval";
    }
    // Two entries from the first answer and two from the delayed one.
    ASSERT_TRUE(pumpUntil([&] { return sent.size() == 4u; }));
    // Gives a surplus answer time to appear before the count is checked again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(sent.size(), 4u) << "one delayed answer for all of them";
    EXPECT_EQ(sent[3].datagram, datagram(Broadcaster::replyPrefix(), ownCertificate));
}

TEST_F(BroadcasterTest, DropsWhatIsNotAValidCertificateBehindAKnownPrefix)
{
    publishOwnQuietly();
    sent.clear();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const PrivateKey forged = PrivateKey::random(), foreign = PrivateKey::random();
    PeerCertificate broken = make(forged, now);
    QByteArray signature = broken.signature();
    // One flipped bit leaves a certificate that still has the right form but whose signature does
    // not verify.
    signature[0] = char(signature[0] ^ 1);
    broken.signature(signature);
    QByteArray otherPrefix = datagram(Broadcaster::announcePrefix(), make(foreign, now));
    // Alters the last of the eight prefix bytes, so the prefix is unknown while the certificate
    // behind it remains valid.
    otherPrefix[7] = char(otherPrefix[7] ^ 0x80);
    // The foreign certificate is good in itself: one entry fails for the type identifier in front
    // of it, another for its prefix. Were either accepted, it would turn up in the database. The
    // last three are a truncated prefix, an empty datagram and a prefix with nothing behind it.
    const std::vector<QByteArray> datagrams = {
        datagram(Broadcaster::announcePrefix(), broken),
        Broadcaster::announcePrefix() + ModelToBix::convert(NameResponseBody(QStringLiteral("x"), {}), false),
        Broadcaster::announcePrefix() + ModelToBix::convert(make(foreign, now), true),
        otherPrefix,
        Broadcaster::announcePrefix().left(7),
        QByteArray(),
        Broadcaster::announcePrefix(),
    };
    // The marker sent after them also shows that the broadcaster still receives once it has
    // dropped all these.
    ASSERT_TRUE(deliver(datagrams));
    EXPECT_EQ(database.getCertificate(forged.publicKey()), PeerCertificate());
    EXPECT_EQ(database.getCertificate(foreign.publicKey()), PeerCertificate());
    EXPECT_TRUE(sent.empty());
}

// A sender flooding certificates of fresh keys has its own share of
// signature checks: an honest device announcing after it is still heard, and
// an announcement of what is held costs none.
TEST_F(BroadcasterTest, AnHonestAnnouncerIsHeardDuringAFloodFromAnotherSender)
{
    publishOwnQuietly();
    QUdpSocket flooder;
    if (!flooder.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0))
        GTEST_SKIP() << "cannot send from 127.0.0.2";
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<PeerKey> flooded;
    for (int i = 0; i < 60; ++i) {
        const PeerCertificate certificate = make(PrivateKey::random(), now);
        flooded.push_back(certificate.peerKey());
        flooder.writeDatagram(datagram(Broadcaster::announcePrefix(), certificate), QHostAddress::LocalHost,
                              Broadcaster::port);
    }
    // The honest device, from 127.0.0.1, after the flood (deliver's marker
    // comes from there too, and counts).
    const PrivateKey honest = PrivateKey::random();
    const PeerCertificate announced = make(honest, now);
    ASSERT_TRUE(deliver({datagram(Broadcaster::announcePrefix(), announced)}));
    EXPECT_EQ(database.getCertificate(honest.publicKey()), announced);
    int stored = 0;
    for (const PeerKey& key : flooded)
        stored += database.getCertificate(key) != PeerCertificate() ? 1 : 0;
    // An upper bound only, since UDP may lose some of the flood before it is read.
    EXPECT_LE(stored, Broadcaster::perSourceRate.burst);

    // Its next announcements, of the same certificate, are answered and
    // counted nowhere.
    sent.clear();
    // Three times the burst: if repeated certificates used up the allowance, nothing would be left
    // for the renewed one below.
    ASSERT_TRUE(deliver(std::vector<QByteArray>(std::size_t(3 * Broadcaster::perSourceRate.burst),
                                                datagram(Broadcaster::announcePrefix(), announced))));
    EXPECT_TRUE(pumpUntil([&] { return !sent.empty(); })) << "answered";
    // One second newer than the certificate held, so it has to be checked and must replace it.
    const PeerCertificate renewed = make(honest, now.addSecs(1));
    ASSERT_TRUE(deliver({datagram(Broadcaster::announcePrefix(), renewed)}));
    EXPECT_EQ(database.getCertificate(honest.publicKey()), renewed);
}

TEST_F(BroadcasterTest, ACertificateTooLargeToStoreIsDroppedBeforeDecoding)
{
    TestSupport::LogCapture capture;
    const PrivateKey large = PrivateKey::random();
    PeerCertificate certificate = make(large, QDateTime::currentDateTimeUtc());
    // The extension alone fills the limit, so the whole certificate is above it.
    certificate.extensions({QByteArray(CertificateDatabase::MaxCertificateBytes, 'x')});
    // Signed again because the extensions were changed after make(); with a valid signature, size
    // remains the reason for the refusal.
    certificate.sign(large);
    ASSERT_TRUE(deliver({datagram(Broadcaster::announcePrefix(), certificate)}));
    EXPECT_EQ(database.getCertificate(large.publicKey()), PeerCertificate());
    EXPECT_TRUE(capture.contains(Severity::Verbose, QStringLiteral("Ignoring a broadcast certificate of")))
        << capture.messages().join('\n').toStdString();
}

// Works without the fixture, because the port has to be occupied before the broadcaster is
// created.
TEST(Broadcaster, ABusyPortIsLoggedAndSendingGoesOn)
{
    BroadcastPortLock portLock;
    QUdpSocket blocker;
    // DontShareAddress denies the port to later sockets, even to those that ask to share it.
    if (!blocker.bind(QHostAddress::Any, Broadcaster::port, QAbstractSocket::DontShareAddress))
        GTEST_SKIP() << "port 12299 is taken by another process";
    TestSupport::LogCapture capture;
    CertificateDatabase database;
    std::vector<QByteArray> sent;
    const PrivateKey own = PrivateKey::random();
    database.addListener<Broadcaster>(
        own.publicKey(), [] { return QList<QHostAddress>{QHostAddress(QStringLiteral("192.0.2.255"))}; },
        [&sent](const QByteArray& bytes, const QHostAddress&, quint16) {
            sent.push_back(bytes);
            return qint64(bytes.size());
        });
    // The notice is there as soon as addListener() returns, so the port is bound during
    // construction and not at the first announcement.
    EXPECT_TRUE(capture.contains(Severity::Notice, QStringLiteral("Could not bind udp broadcast port.")));
    database.addCertificate(make(own, QDateTime::currentDateTimeUtc()), true);
    QCoreApplication::sendPostedEvents();
    // One target, hence one write: sending does not depend on the bound port.
    EXPECT_EQ(sent.size(), 1u);
}

// Runs inside a network namespace of its own. With "veth" as argument it
// joins 192.0.2.1/24 and 192.0.2.2/24 by a veth pair first. Two broadcasters
// on the host's real interfaces and socket: the first announces its own
// certificate, the second hears it and answers. Prints the broadcast
// addresses, then "found" when each device learned the other's certificate.
TEST_CHILD(lanBroadcastInNamespace)
{
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    const QStringList commands = {
        QStringLiteral("ip link set lo up"),
        QStringLiteral("ip link add v0 type veth peer name v1"),
        QStringLiteral("ip addr add 192.0.2.1/24 broadcast + dev v0"),
        QStringLiteral("ip addr add 192.0.2.2/24 broadcast + dev v1"),
        QStringLiteral("ip link set v0 up"),
        QStringLiteral("ip link set v1 up"),
    };
    // Without the argument only the first command runs, so the namespace has just its loopback
    // interface.
    for (const QString& command : args.contains(QStringLiteral("veth")) ? commands : QStringList(commands.mid(0, 1))) {
        QStringList words = command.split(QLatin1Char(' '));
        const QString program = words.takeFirst();
        // Negative results count as well: QProcess::execute returns them when the program cannot
        // start or crashes.
        if (QProcess::execute(program, words) != 0) {
            std::fprintf(stderr, "%s failed\n", qPrintable(command));
            return 2;
        }
    }
    QStringList addresses;
    for (const QHostAddress& address : Broadcaster::hostBroadcastAddresses())
        addresses.append(address.toString());
    std::printf("%s\n", qPrintable(addresses.join(QLatin1Char(' '))));
    // Nothing to broadcast to. The empty line already printed is the expected output, and no
    // broadcaster is created.
    if (addresses.isEmpty())
        return 0;

    const PrivateKey keyA = PrivateKey::random(), keyB = PrivateKey::random();
    CertificateDatabase a, b;
    // Without the two functions given, the broadcaster uses the host's interfaces and a real
    // socket.
    a.addListener<Broadcaster>(keyA.publicKey());
    b.addListener<Broadcaster>(keyB.publicKey());
    b.addCertificate(make(keyB, QDateTime::currentDateTimeUtc()), true);
    // Only b's own certificate reaches a's database: a announced nothing yet.
    const bool found = pumpUntil([&] { return a.getCertificate(keyB.publicKey()) != PeerCertificate(); });
    a.addCertificate(make(keyA, QDateTime::currentDateTimeUtc()), true);
    // a had no certificate of its own until now, so b can learn it only after b's was heard. The
    // second wait is skipped when the first one failed.
    const bool answered = found && pumpUntil([&] { return b.getCertificate(keyA.publicKey()) != PeerCertificate(); });
    std::printf("%s\n", answered ? "found" : "missing");
    // Handles what is still queued while both databases exist.
    drainEvents();
    return 0;
}

// Checks the prerequisites so that a host without them skips the test. The reason is written only
// when the result is false.
bool canMakeNamespaces(std::string* reason)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        *reason = "needs root, unshare and ip for a network namespace of its own";
        return false;
    }
    // Being root is not enough in some containers, so a namespace is made for trial, running
    // nothing but "true" in it.
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("true")}) != 0) {
        *reason = "network namespaces cannot be made here";
        return false;
    }
    return true;
}

struct NamespaceCase {
    const char* argument;
    QByteArray expected;
};

TEST(BroadcasterNamespace, DevicesOnOneSubnetFindEachOtherAndALoopbackOnlyHostSendsNothing)
{
    std::string reason;
    if (!canMakeNamespaces(&reason))
        GTEST_SKIP() << reason;
    const NamespaceCase cases[] = {
        {"veth", "192.0.2.255 192.0.2.255\nfound"},
        {"lo", ""},
    };
    for (const NamespaceCase& c : cases) {
        SCOPED_TRACE(c.argument);
        TestSupport::ChildProcess child(QStringLiteral("lanBroadcastInNamespace"), {QString::fromLatin1(c.argument)});
        // unshare creates the namespace and then runs the child inside it, so the interface
        // commands there leave the host's network alone.
        child.setWrapper({QStringLiteral("unshare"), QStringLiteral("-n"), QStringLiteral("--")});
        child.start();
        const TestSupport::ChildResult result = child.wait(60000);
        ASSERT_TRUE(result.exited) << result.err.toStdString();
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_EQ(result.out.trimmed(), c.expected) << result.err.toStdString();
    }
}

} // namespace

} // namespace BroadcasterTestLocal
