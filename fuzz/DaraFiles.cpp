// Opens a Dara generation whose keys file and values files are the input
// (parts: "keys", "values.0", "values.1"), reads every key and its value,
// lists keys in pages, puts one value and commits. A damaged file may make any
// step throw RuntimeException; nothing else may happen, and what opened must
// keep the value it was just given.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the store itself to dir
// and exits.
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Index.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/Dara/ValuesFile.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace {

QByteArray keyBytes(char fill, char last)
{
    QByteArray key(Dara::Key::size, fill);
    key[Dara::Key::size - 1] = last;
    return key;
}

void exercise(const QString& path)
{
    Dara::Store::Inner inner(path);
    const std::uint64_t count = inner.keyCount();
    const QList<QByteArray> keys = inner.keys();
    if (quint64(keys.size()) != count)
        std::abort();
    int read = 0;
    for (const QByteArray& bytes : keys) {
        if (++read > 256)
            break;
        const Dara::Key key(bytes);
        try {
            inner.has(key);
            inner.getLength(key);
            inner.get(key);
        } catch (const RuntimeException&) {
        }
    }
    QByteArray after;
    for (int page = 0; page < 8; ++page) {
        const QList<QByteArray> next = inner.nextKeys(after, 3);
        if (next.isEmpty())
            break;
        after = next.last();
    }
    const Dara::Key fresh(keyBytes('\x5a', '\x01'));
    const QByteArray value("fuzzed value");
    if (inner.put(fresh, value)) {
        if (inner.get(fresh) != value)
            std::abort();
    }
    inner.commit();
    inner.rawStorageUsed();
}

void writeSeeds(const QString& directory)
{
    int seed = 0;
    for (const std::uint64_t dataPages : {std::uint64_t(1), std::uint64_t(2)}) {
        for (const int values : {0, 3}) {
            const QString path = FuzzFiles::freshDirectory(QStringLiteral("seed"));
            const QDir dir(path);
            Dara::Index::initialize(dir.filePath(QStringLiteral("keys")), dataPages * Dara::Index::pageSize);
            Dara::ValuesFile::initialize(dir.filePath(QStringLiteral("values.0")));
            Dara::ValuesFile::initialize(dir.filePath(QStringLiteral("values.1")));
            {
                Dara::Store::Inner inner(path);
                for (int i = 0; i < values; ++i)
                    inner.put(Dara::Key(keyBytes(char(0x10 * (i + 1)), char(i + 1))), QByteArray(5 + 300 * i, char('a' + i)));
                inner.commit();
            }
            const QByteArray joined = FuzzFiles::join({FuzzFiles::readFile(dir.filePath(QStringLiteral("keys"))),
                                                       FuzzFiles::readFile(dir.filePath(QStringLiteral("values.0"))),
                                                       FuzzFiles::readFile(dir.filePath(QStringLiteral("values.1")))});
            FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("generation-%1").arg(++seed)), joined);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 3);
    const QString path = FuzzFiles::freshDirectory(QStringLiteral("generation"));
    const QDir dir(path);
    FuzzFiles::writeFile(dir.filePath(QStringLiteral("keys")), parts.at(0));
    for (int i = 1; i < parts.size(); ++i)
        FuzzFiles::writeFile(dir.filePath(QStringLiteral("values.%1").arg(i - 1)), parts.at(i));
    try {
        exercise(path);
    } catch (const RuntimeException&) {
    }
    return 0;
}
