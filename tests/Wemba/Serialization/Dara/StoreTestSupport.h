#pragma once

#include "Support/Files.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <type_traits>

namespace DaraTest {

// A pseudo-random 32-byte key, as the hashes that key real stores are: keys
// spread over the pages of the index by their leading bytes.
inline QByteArray key(int n, char prefix = 'k')
{
    QByteArray bytes(32, '\0');
    std::mt19937_64 random(std::uint64_t(std::uint32_t(n)) * 0x9e3779b97f4a7c15ull
                           + std::uint64_t(static_cast<unsigned char>(prefix)));
    for (int i = 0; i < 32; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

inline QByteArray value(int n, int size)
{
    QByteArray bytes(size, '\0');
    std::mt19937 random(std::uint32_t(n) + 7u * std::uint32_t(size));
    for (char& byte : bytes)
        byte = char(random() & 0xff);
    return bytes;
}

using TestSupport::failureOf;
using TestSupport::thrownMessage;
using TestSupport::readFile;

template <typename T>
T resultOf(QFuture<T> future)
{
    const QString failure = failureOf(future);
    EXPECT_EQ(failure, QString());
    return failure.isEmpty() ? future.result() : T();
}

// A one-shot gate that test threads wait on.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _condition.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    bool _open = false;
};

// Holds the store's writer still: a clean whose iterator blocks when it is
// asked for its second page. Until release(), puts stay in the queue; then
// the clean swaps in a new generation (keeping the given keys) and the
// queued puts are written there. A store with fewer than 20 keys is always
// cleaned, so the clean is sure to run.
class HeldWriter {
public:
    HeldWriter(Dara::Store& store, List<QByteArray> keep)
    {
        // A key the store lacks makes sure there is a page to go through.
        keep.append(key(-1, 'z'));
        auto iterator = std::make_shared<TestSupport::KeyListIterator>(keep, [this](int call) {
            if (call == 2) {
                _held.open();
                _release.wait();
            }
        });
        _clean = store.clean(iterator);
        _held.wait();
    }
    ~HeldWriter() { release(); }

    // Lets the clean go on, from any thread.
    void letGo() { _release.open(); }
    // Lets the clean finish; returns its failure text (empty on success).
    QString release()
    {
        letGo();
        return failureOf(_clean);
    }

private:
    Gate _held;
    Gate _release;
    QFuture<void> _clean;
};

// A fixture with a new store directory and the store loaded from it.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        Dara::Store::initialize(path());
        load();
    }

    QString path() const { return _dir.filePath(QStringLiteral("store")); }
    QString current(const QString& file = QString()) const
    {
        return QDir(path()).filePath(file.isEmpty() ? QStringLiteral("current") : "current/" + file);
    }

    void load() { _store = std::make_unique<Dara::Store>(path()); }
    void reload()
    {
        _store.reset();
        load();
    }

    // Puts and waits for the write.
    void write(const QByteArray& k, const QByteArray& v)
    {
        ASSERT_EQ(failureOf(_store->put(k, v, true)), QString());
    }

    std::uint64_t rawStorageUsed() { return resultOf(_store->rawStorageUsed()); }

    QTemporaryDir _dir;
    std::unique_ptr<Dara::Store> _store;
};

} // namespace DaraTest
