#pragma once

// Helpers of the realm tests: keys, the JSON a realm sends (configuration,
// user, address book), realm directories on disk, and the realm server's
// side of the procedures a realm object calls, on a protocol map.
#include "Pylvan/FileLock/Support/FileLockTesting.h"
#include "Pylvan/Realm/AddressBook.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/RealmClientService.h"
#include "Pylvan/Realm/UserKey.h"
#include "Support/Files.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <functional>
#include <map>
#include <tuple>

namespace RealmTesting {

inline PeerKey newPeer()
{
    return PrivateKey::random().publicKey();
}

// A configuration as a realm sends it.
inline QJsonObject configJson(const PeerKey& realm, const QString& name = QStringLiteral("Acme"))
{
    return QJsonObject{{"name", name},
                       {"peer_key", realm.encodeBase64()},
                       {"download_page_url", "https://example.org/download"},
                       {"binaries_download_url", "https://example.org/binaries"},
                       {"current_version", "2.1.8"},
                       {"minimum_supported_version", "2.0.0"},
                       {"persistent_peers", QJsonArray()}};
}

inline Realm::UserKey newUserKey()
{
    const PrivateKey secret = PrivateKey::random();
    return Realm::UserKey(SymmetricKey::generateKey().encrypt(secret.key().toQByteArray()), secret.publicKey());
}

inline QJsonObject userJson(const QString& name = QStringLiteral("Ada"), bool removed = false)
{
    return QJsonObject{{"name", name},          {"email", "ada@example.org"}, {"company", "Acme"},
                       {"description", "admin"}, {"is_guest", false},          {"is_removed", removed}};
}

// A realm directory holding "config.json" and "current_user.json" (each
// only when given).
inline void writeRealmFiles(const QString& path, const QJsonObject& config, const QJsonObject& user)
{
    QDir().mkpath(path);
    if (!config.isEmpty())
        TestSupport::writeFile(QDir(path).filePath("config.json"), QJsonDocument(config).toJson());
    if (!user.isEmpty())
        TestSupport::writeFile(QDir(path).filePath("current_user.json"), QJsonDocument(user).toJson());
}

// A device signed into a fresh user.
inline Realm::DeviceKey signedDevice()
{
    return Realm::DeviceKey(PrivateKey::random(), PrivateKey::random());
}

inline Realm::AddressBook::Entry entry(const QString& name, const QString& email,
                                       const Set<Realm::DeviceKey>& keys = {}, bool guest = false)
{
    return Realm::AddressBook::Entry(name, email, "Acme", "staff", keys, newPeer(), guest, true);
}

// The realm's side of the realm procedures a realm object calls: each
// request is recorded with its procedure and caller, and answered by the
// procedure's answer function (an exception thrown there becomes an error
// answer). hold() keeps the address book answers back (only those). By
// default the address book is an empty format 2 book and the other JSON
// answers are {}. "GetUser" takes no request (its raw bytes are kept) and
// answers as answerWith("GetUser", ...) says. The file-lock procedure is
// served by the file-lock tests' stand-in. The push helpers call the
// device's realm client service from the realm's hub.
class RealmServerStandIn {
public:
    struct Request {
        QString procedure;
        PeerKey caller;
        QJsonObject body;
        // The request's bytes ("GetUser" only).
        QByteArray raw;
    };
    using Answer = std::function<QJsonObject(const QJsonObject&)>;
    // The address book answer as bytes, so that a test can send any.
    using BookAnswer = std::function<QByteArray(const QJsonObject&)>;

    using GetAddressBookBytes =
        RPC::Procedure<QJsonObject, QByteArray, RPC::Catalogue::RealmService::GetAddressBookV2Id>;
    // "GetUser" as the device sends it: no request bytes.
    using GetUserRequest = RPC::Procedure<std::tuple<>, QJsonObject, RPC::Catalogue::RealmService::GetUserId>;

    explicit RealmServerStandIn(RPC::Protocol::Map& map) : fileLocks(map)
    {
        using namespace RPC::Catalogue::RealmService;
        map.addAsync<GetAddressBookBytes>([this](const PeerKey& caller, const QJsonObject& request) {
            record("GetAddressBookV2", caller, request, true);
            BookAnswer answer;
            {
                QMutexLocker locker(&_mutex);
                answer = _book;
            }
            if (answer)
                return answer(request);
            return QJsonDocument(Realm::AddressBook().toJson(Realm::AddressBook::Format::V2))
                .toJson(QJsonDocument::Compact);
        });
        // The others run inline on the hub's thread, so that they are
        // recorded in the order they arrive.
        map.addSync<UpdateUserKey>([this](RPC::Connection& caller, const QJsonObject& request) {
            return answer("UpdateUserKey", caller.peerKey(), request);
        });
        map.addSync<RemoveGuestUser>([this](RPC::Connection& caller, const QJsonObject& request) {
            return answer("RemoveGuestUser", caller.peerKey(), request);
        });
        map.addSync<InviteDevice>([this](RPC::Connection& caller, const QJsonObject& request) {
            answer("InviteDevice", caller.peerKey(), request);
        });
        map.addSync<InviteGuestUser>([this](RPC::Connection& caller, const QJsonObject& request) {
            answer("InviteGuestUser", caller.peerKey(), request);
        });
        map.insert(GetUserRequest::identifier(), std::make_unique<RawJsonHandler>(*this));
    }

    // The "GetUser" answer of a realm: its configuration and user.
    void answerGetUser(const QJsonObject& config, const QJsonObject& user)
    {
        answerWith("GetUser", [config, user](const QJsonObject&) {
            return QJsonObject{{"config", config}, {"user", user}};
        });
    }

    // Pushes from the realm's hub to the device's realm client service.
    static QFuture<void> pushUser(RPC::Hub& realmHub, const PeerKey& device, const QJsonObject& request)
    {
        return realmHub.send<RealmClientService::UpdateUser>(device, request);
    }
    static QFuture<void> pushConfig(RPC::Hub& realmHub, const PeerKey& device, const QJsonObject& request)
    {
        return realmHub.send<RealmClientService::UpdateConfig>(device, request);
    }
    static QFuture<QJsonObject> askEventLog(RPC::Hub& realmHub, const PeerKey& device, const QJsonObject& request)
    {
        return realmHub.send<RealmClientService::EventLog>(device, request);
    }

    void answerBookWith(BookAnswer answer)
    {
        QMutexLocker locker(&_mutex);
        _book = std::move(answer);
    }
    void answerBook(const QJsonObject& book)
    {
        answerBookWith([book](const QJsonObject&) { return QJsonDocument(book).toJson(QJsonDocument::Compact); });
    }
    void answerWith(const QString& procedure, Answer answer)
    {
        QMutexLocker locker(&_mutex);
        _answers[procedure] = std::move(answer);
    }
    // Holds every answer until release(), so that a test sees calls under way.
    void hold()
    {
        QMutexLocker locker(&_mutex);
        _held = true;
    }
    void release()
    {
        QMutexLocker locker(&_mutex);
        _held = false;
        _released.wakeAll();
    }

    QList<Request> requests() const
    {
        QMutexLocker locker(&_mutex);
        return _requests;
    }
    QList<Request> requestsOf(const QString& procedure) const
    {
        QList<Request> found;
        for (const Request& request : requests())
            if (request.procedure == procedure)
                found.append(request);
        return found;
    }
    int count(const QString& procedure) const { return requestsOf(procedure).size(); }

    FileLockTesting::RealmStandIn fileLocks;

private:
    // "GetUser" on the hub's thread: the raw request is recorded, the
    // answer is the answer function's JSON (an exception becomes the error
    // answer).
    class RawJsonHandler : public RPC::Protocol::Handler {
    public:
        explicit RawJsonHandler(RealmServerStandIn& owner) : _owner(owner) {}
        QFuture<QByteArray> dispatch(RPC::Connection& caller, const QByteArray& request) override
        {
            const QJsonObject answer = _owner.answer("GetUser", caller.peerKey(), QJsonObject(), request);
            QFutureInterface<QByteArray> done;
            done.reportStarted();
            done.reportResult(QJsonDocument(answer).toJson(QJsonDocument::Compact));
            done.reportFinished();
            return done.future();
        }

    private:
        RealmServerStandIn& _owner;
    };

    void record(const QString& procedure, const PeerKey& caller, const QJsonObject& request, bool mayHold = false,
                const QByteArray& raw = QByteArray())
    {
        QMutexLocker locker(&_mutex);
        _requests.append({procedure, caller, request, raw});
        while (mayHold && _held)
            _released.wait(&_mutex);
    }
    QJsonObject answer(const QString& procedure, const PeerKey& caller, const QJsonObject& request,
                       const QByteArray& raw = QByteArray())
    {
        record(procedure, caller, request, false, raw);
        Answer answer;
        {
            QMutexLocker locker(&_mutex);
            answer = _answers[procedure];
        }
        return answer ? answer(request) : QJsonObject();
    }

    mutable QMutex _mutex;
    QWaitCondition _released;
    bool _held = false;
    QList<Request> _requests;
    BookAnswer _book;
    std::map<QString, Answer> _answers;
};

} // namespace RealmTesting
