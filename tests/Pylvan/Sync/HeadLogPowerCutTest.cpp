// Replays the recorded system calls of a head log taking a device's heads
// (a join's first head, then later updates) and a peer's heads, cut at every
// sync, rename and acknowledgement under both disk models (see
// Support/PowerCutReplay.h): every head acknowledged must read back as the
// device's latest or in its history, and the latest is the acknowledged one
// or the one being written.

#include "Pylvan/Sync/FileHeadLog.h"
#include "Pylvan/Sync/SignedRecords.h"
#include "Wemba/Logging/Exception.h"

#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"

#include <gtest/gtest.h>

#include <QDir>

#include <sodium.h>

#include <algorithm>
#include <cstdio>

namespace HeadLogPowerCutTestLocal {

namespace {

constexpr int rounds = 10;

// A key pair made from a fixed seed, so that the workload and the checker
// (separate processes) sign and look up the same device.
PrivateKey keyOf(char seedByte)
{
    if (sodium_init() < 0)
        std::abort();
    for (unsigned char salt = 0;; ++salt) {
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), static_cast<unsigned char>(seedByte));
        seed[0] = salt;
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        ByteArray secretKey(crypto_sign_SECRETKEYBYTES);
        crypto_sign_seed_keypair(publicKey, secretKey.uchar(), seed);
        // A key text that begins with "-" is not a head-log file name.
        if ((publicKey[0] >> 2) != 62)
            return PrivateKey(secretKey);
    }
}

const PrivateKey& self()
{
    static const PrivateKey key = keyOf('s');
    return key;
}

const PrivateKey& peer()
{
    static const PrivateKey key = keyOf('p');
    return key;
}

const SymmetricKey& logKey()
{
    static const SymmetricKey key(QByteArray(32, 'L'));
    return key;
}

// The device's head of the round: one version id per round, a second later
// each round.
DeviceHead headOf(const PrivateKey& device, int round)
{
    return TestSupport::headAt(device, {TestSupport::versionId(char('a' + round))},
                               TestSupport::utcAt(QStringLiteral("10:00:%1.000").arg(round, 2, 10, QLatin1Char('0'))));
}

QString logDirectory(const QString& work)
{
    return QDir(work).filePath(QStringLiteral("project/headlog"));
}

TEST_CHILD(headLogPowerCutWorkload)
{
    try {
        FileHeadLog log(logDirectory(args.value(0)), logKey());
        for (int round = 1; round <= rounds; ++round) {
            if (!log.updateHead(headOf(self(), round)) || !log.updateHead(headOf(peer(), round)))
                return 1;
            PowerCutReplay::acknowledge(QByteArray::number(round));
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// The device's history must be every acknowledged head, newest first, with
// perhaps the one being written on top; the latest head its first entry.
QString expectHeads(FileHeadLog& log, const PrivateKey& device, int acknowledged, const char* who)
{
    List<DeviceHead> expected;
    for (int round = 1; round <= acknowledged; ++round)
        expected.prepend(headOf(device, round));
    List<DeviceHead> withNext = expected;
    if (acknowledged < rounds)
        withNext.prepend(headOf(device, acknowledged + 1));
    const List<DeviceHead> history = log.history(device.publicKey());
    if (history != expected && history != withNext)
        return QStringLiteral("after round %1 the %2 history holds %3 heads").arg(acknowledged).arg(who).arg(history.size());
    const DeviceHead latest = log.head(device.publicKey());
    if (latest != (history.isEmpty() ? DeviceHead() : history.first()))
        return QStringLiteral("after round %1 the %2 latest head is not the newest line").arg(acknowledged).arg(who);
    return QString();
}

TEST(HeadLogPowerCut, EveryAcknowledgedHeadReadsBackAfterACutAtEverySyncAndRename)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    PowerCutReplay replay;
    ASSERT_EQ(replay.record(QStringLiteral("headLogPowerCutWorkload")), QString());
    const PowerCutReplay::Result result = replay.check([](const QString& work, const QStringList& acks) {
        const int acknowledged = acks.isEmpty() ? 0 : acks.last().toInt();
        try {
            FileHeadLog log(logDirectory(work), logKey());
            QString failure = expectHeads(log, self(), acknowledged, "own");
            if (failure.isEmpty())
                failure = expectHeads(log, peer(), acknowledged, "peer's");
            return failure;
        } catch (const Exception& e) {
            return e.message();
        }
    });
    EXPECT_EQ(result.acknowledged, rounds);
    EXPECT_GE(result.cuts, rounds);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
}

} // namespace

} // namespace HeadLogPowerCutTestLocal
