/*
 * Checks that the built-in peer certificates load, verify and reach a database, and that one bad
 * certificate stops the load with a message naming it. The first test reads the built-in set
 * directly. The fixture's tests write three files into a temporary directory, intact or damaged,
 * and load from there. Two tests pass the loader to a helper that fills a database, so what the
 * database holds after a load or a throw can be compared.
 */
#include "Support/Files.h"
#include "Support/Thrown.h"

#include "Pylvan/Certificates.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Model/Signature.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

namespace CertificatesTestLocal {

namespace {

// What the program entry does with them: every one is added, or none.
void addDefaultPeers(CertificateDatabase& database, const std::function<QSet<PeerCertificate>()>& load)
{
    // The range expression is evaluated once, before the first pass, so a load that throws leaves
    // the database without a single new entry.
    for (const PeerCertificate& certificate : load())
        database.addCertificate(certificate, false);
}

TEST(Certificates, theThreeBuiltInCertificatesLoadAndVerify)
{
    const QSet<PeerCertificate> certificates = Certificates::loadDefaultPeers();
    ASSERT_EQ(certificates.size(), 3);
    Set<PeerKey> keys;
    for (const PeerCertificate& certificate : certificates) {
        EXPECT_TRUE(certificate.verify());
        EXPECT_TRUE(certificate.encodedAddresses().isEmpty());
        EXPECT_TRUE(RPC::Protocol::Filter::deserialize(certificate.encodedProtocols()).isValid());
        EXPECT_LE(certificate.freshness(), QDateTime::currentDateTimeUtc());
        keys.insert(certificate.peerKey());
    }
    for (const char* name : {"P1", "P3", "P5"})
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/%1.PeerCertificate").arg(name))) << name;

    CertificateDatabase database;
    addDefaultPeers(database, [] { return Certificates::loadDefaultPeers(); });
    EXPECT_EQ(database.peers(), keys);
}

class CertificatesFromDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        Certificates::loadDefaultPeers();
        for (const char* name : {"P1", "P3", "P5"})
            original[name] = TestSupport::readFile(QStringLiteral(":/%1.PeerCertificate").arg(name));
    }

    void write(const char* name, const QByteArray& bytes)
    {
        TestSupport::writeFile(directory.filePath(QStringLiteral("%1.PeerCertificate").arg(name)), bytes);
    }

    QString load()
    {
        return TestSupport::thrownMessage([this] { Certificates::loadDefaultPeers(directory.path()); });
    }

    // Each test gets a fixture of its own, so it starts with an empty directory, which is deleted
    // along with the fixture.
    QTemporaryDir directory;
    QMap<QString, QByteArray> original;
};

TEST_F(CertificatesFromDirectory, theCopiesOfTheBuiltInOnesLoad)
{
    for (const char* name : {"P1", "P3", "P5"})
        write(name, original[name]);
    // Compared as sets: the order in which the files are read plays no part.
    EXPECT_EQ(Certificates::loadDefaultPeers(directory.path()), Certificates::loadDefaultPeers());
}

TEST_F(CertificatesFromDirectory, aP3ThatFailsVerifyStopsStartUpWithNothingAdded)
{
    write("P1", original["P1"]);
    PeerCertificate p3 = ModelFromBix::readFile<PeerCertificate>(QStringLiteral(":/P3.PeerCertificate"), true);
    // Verified before the change, so that the later failure can only come from the new owner,
    // which the signature does not match.
    ASSERT_TRUE(p3.verify());
    p3.owner("tampered");
    write("P3", ModelToBix::convert(p3, true));
    write("P5", original["P5"]);

    CertificateDatabase database;
    try {
        addDefaultPeers(database, [this] { return Certificates::loadDefaultPeers(directory.path()); });
        ADD_FAILURE() << "nothing thrown";
    } catch (const ConfigurationException& e) {
        // P1 was read and passed: the message names P3.
        EXPECT_EQ(e.message(), "Internal P3 certificate corrupt.");
    }
    EXPECT_TRUE(database.peers().isEmpty());
}

TEST_F(CertificatesFromDirectory, missingEmptyOrForeignFilesAreCorrupt)
{
    // A well-formed record of another type: it is refused for what it is, not because its bytes
    // are damaged.
    const QByteArray foreign = ModelToBix::convert(Signature(QDateTime::currentDateTimeUtc(), "k", "s", {}), true);
    struct Case {
        const char* name;
        QByteArray p1;
        QByteArray p3;
        QByteArray p5;
        const char* message;
    };
    // Each case spoils one file and keeps the other two intact, so the message must name the
    // spoiled one. A null array means the file is not written at all, while "" is empty but not
    // null and gives a file of zero bytes.
    const std::vector<Case> cases = {
        {"P1 missing", {}, original["P3"], original["P5"], "Internal P1 certificate corrupt."},
        {"P3 another record type", original["P1"], foreign, original["P5"], "Internal P3 certificate corrupt."},
        {"P3 without type identifier", original["P1"], original["P3"].mid(16), original["P5"],
         "Internal P3 certificate corrupt."},
        {"P5 empty", original["P1"], original["P3"], "", "Internal P5 certificate corrupt."},
        {"P5 cut short", original["P1"], original["P3"], original["P5"].left(60), "Internal P5 certificate corrupt."},
    };
    for (const Case& c : cases) {
        // Clears what the case before left behind, so that a file which is not written is really
        // absent. On the first pass there is nothing to remove, and the result is ignored.
        for (const char* name : {"P1", "P3", "P5"})
            QFile::remove(directory.filePath(QStringLiteral("%1.PeerCertificate").arg(name)));
        if (!c.p1.isNull())
            write("P1", c.p1);
        write("P3", c.p3);
        write("P5", c.p5);
        EXPECT_EQ(load(), c.message) << c.name;
    }
}

} // namespace

} // namespace CertificatesTestLocal
