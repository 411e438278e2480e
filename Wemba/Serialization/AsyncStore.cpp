/*
 * Supplies the default copy, compact and close for key-value stores, and the static helpers that
 * create and remove the files of a store directory. A copy starts the read on the caller's thread,
 * then hands the pending value to the FutureConnector, which puts it into this store once it
 * arrives. One promise spans both steps, so a failed read and a failed put both end in the future
 * the caller holds.
 */
#include "Wemba/Serialization/AsyncStore.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Success.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Promise.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

namespace {
const QString configFileName = QStringLiteral("store.json");
const QString destroyFileName = QStringLiteral("destroy");
} // namespace

// The flag lives on the heap and each pending copy() holds a share of it, so it can still be read
// after the store is gone.
AsyncStore::AsyncStore(QObject* parent) : QObject(parent), _present(std::make_shared<std::atomic<bool>>(true)) {}

AsyncStore::~AsyncStore()
{
    _present->store(false);
}

QFuture<void> AsyncStore::copy(const QByteArray& key, const AsyncStore* source)
{
    Promise<void> promise;
    QFuture<void> result = promise.future();
    QFuture<QByteArray> value = source->get(key);
    // The store may be gone by the time the value arrives: then the promise is
    // dropped and the copy fails with its abandon message.
    std::function<void()> continuation = [promise, value, self = this, present = _present, key]() {
        FutureConnector::instance()->handler(
            value,
            [promise, self, present, key](const QByteArray& data) {
                // An absent key reads as an empty value, so an empty value counts as a failed read
                // and nothing is written.
                if (data.isEmpty()) {
                    promise.setException(RuntimeException("Failed to get value from source store",
                                                          {{"key", QString::fromUtf8(key.constData())}}, HERE));
                    return;
                }
                if (!present->load())
                    return;
                // With overwrite false, a value already stored under the key stays.
                FutureConnector::instance()->connect(self->put(key, data, false), promise, promise);
            },
            [promise](const Exception& e) { promise.setException(e); });
    };
    // Queued even for a caller on the connector's own thread, so copy() returns its future before
    // the continuation runs.
    QMetaObject::invokeMethod(FutureConnector::instance(), "execOnOwnThread", Qt::QueuedConnection,
                              Q_ARG(std::function<void()>, continuation));
    return result;
}

QFuture<void> AsyncStore::compact()
{
    return success();
}

void AsyncStore::close() {}

// A missing file counts as a failure here, because QFile::remove returns false for it.
void AsyncStore::cleanDirectory(const QString& directory)
{
    QDir dir(directory);
    if (!QFile::remove(dir.filePath(configFileName)))
        throw RuntimeException("Failed to remove config file", {}, HERE);
    if (!QFile::remove(dir.filePath(destroyFileName)))
        throw RuntimeException("Failed to remove destroy file", {}, HERE);
    // rmdir removes only an empty directory, so both files have to go first.
    if (!QDir().rmdir(directory))
        throw RuntimeException("Failed to remove directory", {}, HERE);
}

void AsyncStore::cleanDirectory(const QString& directory, std::nothrow_t)
{
    QDir dir(directory);
    const QString configPath = dir.filePath(configFileName);
    // Unlike in the throwing overload, a file that is already absent is no failure and is not
    // logged.
    if (QFileInfo::exists(configPath) && !QFile::remove(configPath))
        _log->log(Severity::Error, QStringLiteral("Failed to remove configuration file %1").arg(configPath),
                  __PRETTY_FUNCTION__, __LINE__, {});
    const QString destroyPath = dir.filePath(destroyFileName);
    if (QFileInfo::exists(destroyPath) && !QFile::remove(destroyPath))
        _log->log(Severity::Error, QStringLiteral("Failed to remove destroy file %1").arg(destroyPath),
                  __PRETTY_FUNCTION__, __LINE__, {});
    if (!QDir().rmdir(directory))
        _log->log(Severity::Error, QStringLiteral("Failed to remove directory %1").arg(directory), __PRETTY_FUNCTION__,
                  __LINE__, {});
}

QString AsyncStore::createDestroyFile(const QString& directory)
{
    const QString path = QDir(directory).filePath(destroyFileName);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw RuntimeException("Failed to create destroy file: " + file.errorString(), {}, HERE);
    // Nothing is written: the file's existence is the whole message.
    file.close();
    return path;
}
