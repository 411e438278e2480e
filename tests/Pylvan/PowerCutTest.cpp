// Replays the recorded system calls of the daemon's small durable files (a
// checksummed file replaced again and again, the device secret store updated
// again and again, project keys files written and committed, download resume
// files made), cut at every
// sync, rename and acknowledgement under both disk models (see
// Support/PowerCutReplay.h): what was acknowledged must read back.

#include "Pylvan/ChecksummedFile.h"
#include "Pylvan/Download/UnifiedHeadIterator.h"
#include "Pylvan/Project/KeysFile.h"
#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Util/DurableFile.h"

#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace PowerCutTestLocal {

namespace {

// Shared by the workloads, which acknowledge once per round, and by the test, which expects
// exactly that many acknowledgements.
constexpr int rounds = 12;

// Both the length and the fill letter depend on the round, so a truncated file or a mix of two
// rounds equals no round. Round 2 gives "content of round 2" followed by 600 times 'c'.
QByteArray contentOf(int round)
{
    return QByteArray("content of round ") + QByteArray::number(round) + QByteArray(round * 300, char('a' + round));
}

// 32 equal bytes that differ from round to round: 0x41 for round 1 up to 0x4C for round 12.
QByteArray secretOf(int round)
{
    return QByteArray(32, char(0x40 + round));
}

// The acknowledgements are round numbers as text, in rising order. 0 stands for a cut before the
// first one, when nothing has been promised yet.
int lastAcknowledged(const QStringList& acks)
{
    return acks.isEmpty() ? 0 : acks.last().toInt();
}

// The value read must be the last one acknowledged, or the one being
// written when the power went.
QString expectRound(const QByteArray& got, int acknowledged, QByteArray (*of)(int))
{
    // With 5 acknowledged, rounds 5 and 6 pass, while 4 (a lost write) and 7 fail. After round 12
    // no write follows, so only round 12 itself passes.
    if (got == of(acknowledged) || (acknowledged < rounds && got == of(acknowledged + 1)))
        return QString();
    return QStringLiteral("after round %1 the file holds something else (%2 bytes)").arg(acknowledged).arg(got.size());
}

TEST_CHILD(checksummedFilePowerCutWorkload)
{
    const QString path = QDir(args.value(0)).filePath(QStringLiteral("dir/file"));
    for (int round = 1; round <= rounds; ++round) {
        if (!ChecksummedFile::writeFile(path, contentOf(round)))
            return 1;
        // Acknowledged only once writeFile has reported success: from here on the replay holds the
        // file to this round, so an earlier call would promise what may not be on disk yet.
        PowerCutReplay::acknowledge(QByteArray::number(round));
    }
    return 0;
}

TEST_CHILD(secretStorePowerCutWorkload)
{
    const QString directory = QDir(args.value(0)).filePath(QStringLiteral("private"));
    try {
        // Made once, outside the loop, so that all rounds update one open store; the checker opens
        // a new one over what the cut left.
        SecureStorePlaintext values(directory);
        SecretStore store(directory, values);
        for (int round = 1; round <= rounds; ++round) {
            if (!store.updateSecret(secretOf(round), QString()))
                return 1;
            PowerCutReplay::acknowledge(QByteArray::number(round));
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// A fixed key, because the workload that writes the files and the checker that reads them back run
// in different processes and must agree on it.
const SymmetricKey& keysFileKey()
{
    static const SymmetricKey key(QByteArray(32, 'K'));
    return key;
}

// Makes 40 keys per round, each 32 bytes long: 28 bytes holding the round number, then four
// digits. Round 1 has 40 keys, ending in 1000 to 1039; round 12 has 480, up to 1479. No two rounds
// share a key, so one version's keys cannot pass for another's.
Set<QByteArray> keysOf(int round)
{
    Set<QByteArray> keys;
    for (int i = 0; i < round * 40; ++i)
        keys.insert(QByteArray(28, char(round)) + QByteArray::number(1000 + i));
    return keys;
}

// A file per round, unlike the two workloads above: later rounds leave the earlier files alone,
// and these must survive every later cut.
QString keysFilePath(const QString& work, int round)
{
    return QDir(work).filePath(QStringLiteral("keys/version-%1").arg(round));
}

TEST_CHILD(keysFilePowerCutWorkload)
{
    try {
        for (int round = 1; round <= rounds; ++round) {
            KeysFile file(keysFilePath(args.value(0), round), keysFileKey());
            // Both steps must succeed before the round is acknowledged; written keys without a
            // commit promise nothing.
            if (!file.writeKeys(keysOf(round)) || !file.commit())
                return 1;
            PowerCutReplay::acknowledge(QByteArray::number(round));
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

QString resumeFilePath(const QString& work, int round)
{
    return QDir(work).filePath(QStringLiteral("resume/iterator-%1").arg(round));
}

// A download's resume file, made when its iterator starts.
TEST_CHILD(resumeFilePowerCutWorkload)
{
    try {
        // A non-empty result is a failure. The directory is made before the first round, so the
        // iterators find it in place.
        if (!DurableFile::makeDirectories(QDir(args.value(0)).filePath(QStringLiteral("resume"))).isEmpty())
            return 1;
        for (int round = 1; round <= rounds; ++round) {
            // Constructing the iterator is the whole write under test. The acknowledgement comes
            // while it is still alive, so the file must already be durable then and not only after
            // the destructor.
            UnifiedHeadIterator iterator(resumeFilePath(args.value(0), round));
            PowerCutReplay::acknowledge(QByteArray::number(round));
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// One row of the suite. The workload must be spelled like its TEST_CHILD, since it is looked up by
// that text; the name becomes part of the test's name.
struct Case {
    const char* name;
    const char* workload;
    // Gets the work directory as a cut left it and the acknowledgements made before the cut;
    // returns an empty string if all is well, else what is wrong.
    PowerCutReplay::Checker checker;
};

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, WhatWasAcknowledgedReadsBackAfterACutAtEverySyncAndRename)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    PowerCutReplay replay;
    // Record answers with an error text, empty on success. Without a recording there is nothing to
    // cut, so the test stops here.
    ASSERT_EQ(replay.record(QString::fromLatin1(GetParam().workload)), QString());
    const PowerCutReplay::Result result = replay.check(GetParam().checker);
    // Shows that the workload ran to its last round.
    EXPECT_EQ(result.acknowledged, rounds);
    // Keeps the test from passing on a recording that offered hardly any place to cut.
    EXPECT_GE(result.cuts, rounds);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    DurableFiles, PowerCut,
    ::testing::Values(
        Case{"ChecksummedFile", "checksummedFilePowerCutWorkload",
             [](const QString& work, const QStringList& acks) {
                 try {
                     // Reading may throw on a damaged file; the exception's message then becomes
                     // the failure text.
                     return expectRound(ChecksummedFile::readFile(QDir(work).filePath(QStringLiteral("dir/file"))),
                                        lastAcknowledged(acks), contentOf);
                 } catch (const Exception& e) {
                     return e.message();
                 }
             }},
        Case{"SecretStore", "secretStorePowerCutWorkload",
             [](const QString& work, const QStringList& acks) {
                 try {
                     const QString directory = QDir(work).filePath(QStringLiteral("private"));
                     SecureStorePlaintext values(directory);
                     // Opening the store is inside the try as well, so a store that a cut left
                     // unopenable counts as a failure.
                     SecretStore store(directory, values);
                     return expectRound(store.getSecret(QString()), lastAcknowledged(acks), secretOf);
                 } catch (const Exception& e) {
                     return e.message();
                 }
             }},
        Case{"KeysFile", "keysFilePowerCutWorkload",
             [](const QString& work, const QStringList& acks) {
                 try {
                     // Checks each acknowledged round, not just the last. With 3 acknowledged,
                     // versions 1 to 3 must be complete, while version 4 may be missing or half
                     // written and is not looked at.
                     for (int round = 1; round <= lastAcknowledged(acks); ++round) {
                         KeysFile file(keysFilePath(work, round), keysFileKey());
                         if (!file.exists())
                             return QStringLiteral("keys file %1 is missing").arg(round);
                         Set<QByteArray> keys;
                         file.readAllKeys(keys);
                         if (keys != keysOf(round))
                             return QStringLiteral("keys file %1 holds %2 keys").arg(round).arg(keys.size());
                     }
                 } catch (const Exception& e) {
                     return e.message();
                 }
                 return QString();
             }},
        Case{"ResumeFile", "resumeFilePowerCutWorkload",
             [](const QString& work, const QStringList& acks) {
                 // Only the file's presence is checked, not its content; with nothing acknowledged
                 // the loop does not run and the cut passes.
                 for (int round = 1; round <= lastAcknowledged(acks); ++round)
                     if (!QFileInfo::exists(resumeFilePath(work, round)))
                         return QStringLiteral("resume file %1 is missing").arg(round);
                 return QString();
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

} // namespace PowerCutTestLocal
