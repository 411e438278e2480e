// Reads the input as head-log material, in two parts. The first is the
// plaintext of one line, which the target encrypts under the log's key as a
// device holding the key would, then parses; the second is a whole head-log
// file, which a fresh log reads back for its latest head and its history.
// A parsed head must be valid, the last line read backwards must be the last
// non-empty line of the file, and no reading may crash or throw anything but
// the log's own failures.
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/Sync/FileHeadLog.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QBuffer>
#include <QDir>

namespace {

using FuzzSupport::check;

const SymmetricKey& logKey()
{
    static const SymmetricKey key(QByteArray(32, 'k'));
    return key;
}

const PrivateKey& deviceKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('d');
    return key;
}

void checkHead(const DeviceHead& head)
{
    check(head.isValid(), "A parsed head that is not valid");
    check(head.deviceId().size() == 32, "A parsed head without a 32-byte signer");
}

// The last non-empty line, found the plain way.
QByteArray lastLine(const QByteArray& file)
{
    const QList<QByteArray> lines = file.split('\n');
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (!lines.at(i).isEmpty())
            return lines.at(i);
    }
    return QByteArray();
}

void writeSeeds(const QString& directory)
{
    const DeviceHead first = DeviceHead::construct(deviceKey(), {QByteArray(64, 'a')});
    const DeviceHead second = DeviceHead::construct(deviceKey(), {QByteArray(64, 'b'), QByteArray(64, 'c')});
    const QByteArray file = FileHeadLog::encodeLine(logKey(), first) + '\n' +
                            FileHeadLog::encodeLine(logKey(), second) + '\n';
    FuzzFiles::writeFile(QDir(directory).filePath("head"),
                         FuzzFiles::join({ModelToBix::convert(second, true), file}));
    FuzzFiles::writeFile(QDir(directory).filePath("torn"),
                         FuzzFiles::join({ModelToBix::convert(first, true), file + file.left(70)}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EntryModel::initialize();
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 2);

    // One line whose plaintext is the first part.
    const QByteArray nonce(FileHeadLog::nonceBytes, 'n');
    const QByteArray plaintext = parts.at(0);
    const QByteArray line =
        toBase64Url(nonce + logKey().encrypt(nonce, plaintext.isNull() ? QByteArray("") : plaintext, 0)).toLatin1();
    try {
        checkHead(FileHeadLog::parseLine(logKey(), line));
    } catch (const RuntimeException&) {
    }
    // The same bytes taken as a line as they stand.
    try {
        checkHead(FileHeadLog::parseLine(logKey(), plaintext));
    } catch (const RuntimeException&) {
    }

    if (parts.size() < 2)
        return 0;
    const QByteArray& file = parts.at(1);
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    try {
        const QByteArray last = FileHeadLog::readLastLine(buffer);
        check(last == lastLine(file), "The last line read backwards differs");
    } catch (const RuntimeException&) {
        check(lastLine(file).size() > FileHeadLog::maxLineBytes, "A readable last line refused");
    }

    const QString directory = FuzzFiles::freshDirectory(QStringLiteral("headlog"));
    const PeerKey device = deviceKey().publicKey();
    FuzzFiles::writeFile(QDir(directory).filePath(device.encodeBase64()), file);
    FileHeadLog log(directory, logKey());
    const DeviceHead latest = log.head(device);
    if (!latest.isEmpty())
        checkHead(latest);
    const List<DeviceHead> history = log.history(device);
    for (const DeviceHead& head : history)
        checkHead(head);
    check(history.size() <= file.count('\n') + 1, "More heads than lines");
    if (!latest.isEmpty())
        check(!history.isEmpty() && history.first() == latest, "The latest head is not first in the history");
    return 0;
}
