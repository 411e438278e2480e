#pragma once

// Helpers of the file-lock tests: lock values and their JSON, the realm's
// side of "FileLockService::Update" on a protocol map, a project look-up
// double, and a recorder of a client's signals.
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/FileLockService.h"
#include "Pylvan/FileLock/Lock.h"
#include "Pylvan/FileLock/ProjectRealms.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

#include <functional>
#include <vector>

namespace FileLockTesting {

inline QByteArray uuid(char seed)
{
    return QByteArray(16, seed);
}

inline PeerKey newKey()
{
    return PrivateKey::random().publicKey();
}

// The realm's side of the procedure on a map: it records each request
// (with the caller) and answers with answer(request), by default granting
// the requested lock and listing it.
class RealmStandIn {
public:
    using Answer = std::function<QJsonObject(const QJsonObject&)>;

    explicit RealmStandIn(RPC::Protocol::Map& map)
    {
        map.addAsync<FileLockService::Update>([this](const PeerKey& caller, const QJsonObject& request) {
            Answer answer;
            {
                QMutexLocker locker(&_mutex);
                _requests.append(request);
                _callers.append(caller);
                answer = _answer;
            }
            return answer ? answer(request) : grant(request);
        });
    }

    static QJsonObject grant(const QJsonObject& request)
    {
        QJsonObject lock = request;
        lock.remove(QStringLiteral("version"));
        return QJsonObject{{"result", true}, {"locks", QJsonArray{lock}}};
    }

    void answerWith(Answer answer)
    {
        QMutexLocker locker(&_mutex);
        _answer = std::move(answer);
    }
    QList<QJsonObject> requests() const
    {
        QMutexLocker locker(&_mutex);
        return _requests;
    }
    QList<PeerKey> callers() const
    {
        QMutexLocker locker(&_mutex);
        return _callers;
    }
    int count() const
    {
        QMutexLocker locker(&_mutex);
        return _requests.size();
    }

private:
    mutable QMutex _mutex;
    QList<QJsonObject> _requests;
    QList<PeerKey> _callers;
    Answer _answer;
};

// The project look-up of the tests: projects added by hand.
class ProjectRealmsDouble : public FileLock::ProjectRealms {
public:
    void add(const QByteArray& projectUuid, FileLock::Client* client)
    {
        QMutexLocker locker(&_mutex);
        _clients.insert(projectUuid, client);
    }
    FileLock::Client* lockClientOf(const QByteArray& projectUuid) const override
    {
        QMutexLocker locker(&_mutex);
        ++_lookups;
        return _clients.value(projectUuid);
    }
    int lookups() const
    {
        QMutexLocker locker(&_mutex);
        return _lookups;
    }

private:
    mutable QMutex _mutex;
    QHash<QByteArray, FileLock::Client*> _clients;
    mutable int _lookups = 0;
};

// One signal of a client, as the test sees it.
struct Signal {
    QString name;
    QByteArray projectUuid;
    QString path;
    PeerKey peer;
    PeerKey realm;

    bool operator==(const Signal& other) const
    {
        return name == other.name && projectUuid == other.projectUuid && path == other.path && peer == other.peer
               && realm == other.realm;
    }
};

// Records the three signals of a client, from any thread.
class SignalRecorder {
public:
    explicit SignalRecorder(FileLock::Client& client)
    {
        QObject::connect(&client, &FileLock::Client::fileLocked, &client,
                         [this](QByteArray uuid, QString path, PeerKey peer, PeerKey realm) {
                             add({"fileLocked", uuid, path, peer, realm});
                         },
                         Qt::DirectConnection);
        QObject::connect(&client, &FileLock::Client::fileReleased, &client,
                         [this](QByteArray uuid, QString path, PeerKey peer, PeerKey realm) {
                             add({"fileReleased", uuid, path, peer, realm});
                         },
                         Qt::DirectConnection);
        QObject::connect(&client, &FileLock::Client::forceReleaseLock, &client,
                         [this](QByteArray uuid, QString path) { add({"forceReleaseLock", uuid, path, {}, {}}); },
                         Qt::DirectConnection);
    }

    std::vector<Signal> seen() const
    {
        QMutexLocker locker(&_mutex);
        return _signals;
    }
    int count() const
    {
        QMutexLocker locker(&_mutex);
        return int(_signals.size());
    }

private:
    void add(const Signal& signal)
    {
        QMutexLocker locker(&_mutex);
        _signals.push_back(signal);
    }

    mutable QMutex _mutex;
    std::vector<Signal> _signals;
};

} // namespace FileLockTesting
