// A stand-in realm server: the project's own realm configuration and user
// registry behind the realm procedures, on a hub of its own listening on TCP
// 127.0.0.1, or on the IPv4 address in REALM_STANDIN_HOST (for devices in
// other network namespaces).
//
//   realm_standin <data directory> [port [key file]]
//
// With a key file it keeps its realm key there (made on the first start), so
// that a stand-in started again on the same port is the same realm.
// The directory holds the settings file "realm.ini" and the user registry
// "users.sqlite" (made when missing). On standard output it prints
//   key <realm key, base64url>
//   certificate <its signed peer certificate, base64url of the Bix document>
//   ready
// then one line per served call ("call <procedure> <caller>") and the
// answers of the commands it reads, one per line, on standard input:
//   name <text>                 sets the realm's name
//   add-peer <key> [title]      adds a persistent peer
//   remove-peer <key>           removes a persistent peer
//   version <version>           sets the current version
//   min-version <version>       sets the minimum supported version
//   user <name> <e-mail>        creates a user: "user <id> <registration code>"
//   event-log <key>             calls the device's event log: "event-log <json>"
//                               or "event-log-failed <message>"
//   devices                     "devices <key>,<key>,..." (registered devices)
//   quit                        ends with 0 (so does the end of the input)
// A command that fails prints "error <message>".
#include "RealmStandInServer.h"

#include "Pylvan/Realm/RealmConfig.h"
#include "Pylvan/Realm/User.h"
#include "Pylvan/Realm/UserStore.h"
#include "Pylvan/VersionNumber.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/Support/Certificates.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QMutex>
#include <QSocketNotifier>
#include <QThreadPool>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

QMutex standInOutputMutex;

void standInPrint(const QString& line)
{
    QMutexLocker locker(&standInOutputMutex);
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

class StandInCommands : public QObject {
public:
    StandInCommands(Realm::RealmStandInServer& server, Realm::RealmConfig& config, Realm::UserStore& store)
        : _server(server), _config(config), _store(store), _notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&_notifier, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

private:
    void readInput()
    {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            _notifier.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        _pending.append(buffer, static_cast<int>(got));
        // Bounded: a line longer than this is no command.
        if (_pending.size() > 1024 * 1024)
            _pending.clear();
        int end;
        while ((end = _pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(_pending.left(end)).trimmed();
            _pending.remove(0, end + 1);
            if (!line.isEmpty())
                run(line);
        }
    }

    void run(const QString& line)
    {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString command = words.value(0);
        try {
            if (command == "quit") {
                QCoreApplication::exit(0);
            } else if (command == "name") {
                _server.setName(line.mid(line.indexOf(' ') + 1).trimmed());
                standInPrint("ok");
            } else if (command == "add-peer" && words.size() >= 2) {
                _server.addPersistentPeer(PublicKey::fromBase64(words[1]), words.mid(2).join(' '));
                standInPrint("ok");
            } else if (command == "remove-peer" && words.size() == 2) {
                _server.removePersistentPeer(PublicKey::fromBase64(words[1]));
                standInPrint("ok");
            } else if ((command == "version" || command == "min-version") && words.size() == 2) {
                const std::unique_ptr<VersionNumber> version = VersionNumber::fromString(words[1]);
                if (!version)
                    throw RuntimeException(QStringLiteral("Not a version"), {}, HERE);
                if (command == "version")
                    _config.setCurrentVersion(*version);
                else
                    _config.setMinimumSupportedVersion(*version);
                standInPrint("ok");
            } else if (command == "user" && words.size() == 3) {
                const Realm::User user = _store.createUser(words[1], words[2], QString(), QString(), false);
                standInPrint(QStringLiteral("user %1 %2").arg(user.id()).arg(user.registrationToken().secret()));
            } else if (command == "event-log" && words.size() == 2) {
                auto* watcher = new QFutureWatcher<QJsonObject>(this);
                connect(watcher, &QFutureWatcher<QJsonObject>::finished, this, [watcher] {
                    try {
                        standInPrint("event-log " + QString::fromUtf8(QJsonDocument(watcher->result())
                                                                          .toJson(QJsonDocument::Compact)));
                    } catch (const Exception& e) {
                        standInPrint("event-log-failed " + e.message());
                    }
                    watcher->deleteLater();
                });
                watcher->setFuture(_server.eventLogOf(PublicKey::fromBase64(words[1]), QJsonObject()));
            } else if (command == "devices") {
                QStringList keys;
                for (const PeerKey& key : _server.registeredDevices())
                    keys << key.encodeBase64();
                standInPrint("devices " + keys.join(','));
            } else {
                standInPrint("error unknown command: " + line);
            }
        } catch (const Exception& e) {
            standInPrint("error " + e.message());
        }
    }

    Realm::RealmStandInServer& _server;
    Realm::RealmConfig& _config;
    Realm::UserStore& _store;
    QSocketNotifier _notifier;
    QByteArray _pending;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: realm_standin <data directory> [port]\n");
        return 2;
    }
    Cryptography::init();
    Logging::init(Severity::Warning, {});

    const QDir data(args[1]);
    QDir().mkpath(data.path());
    std::unique_ptr<Settings> settings = Settings::fromQSettings(data.filePath("realm.ini"));
    Realm::UserStore store = Realm::UserStore::create(data.filePath("users.sqlite"));
    PrivateKey realmKey = PrivateKey::random();
    if (args.size() > 3) {
        QFile keyFile(args[3]);
        if (keyFile.open(QIODevice::ReadOnly)) {
            const std::optional<PrivateKey> kept =
                PrivateKey::fromBase64(QString::fromLatin1(keyFile.readAll().trimmed()), std::nothrow);
            if (!kept || !kept->isValid()) {
                std::fprintf(stderr, "the key file %s holds no key\n", qPrintable(args[3]));
                return 2;
            }
            realmKey = *kept;
        } else if (!keyFile.open(QIODevice::WriteOnly) || keyFile.write(realmKey.keyBase64().toLatin1()) < 0) {
            std::fprintf(stderr, "cannot write the key file %s\n", qPrintable(args[3]));
            return 2;
        }
    }
    Realm::RealmConfig config(*settings, realmKey, nullptr);

    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    auto* monitor = new NetworkMonitor;
    LocalHub hub(realmKey, map, nullptr, monitor);
    Realm::RealmStandInServer server(hub, realmKey, config, store, nullptr);
    server.expose(map);
    server.setCallSink([](const Realm::RealmStandInServer::Call& call) {
        standInPrint("call " + call.procedure + " " + call.caller.encodeBase64());
    });

    const quint16 wanted = args.size() > 2 ? static_cast<quint16>(args[2].toUInt()) : 0;
    const QHostAddress host(qEnvironmentVariable("REALM_STANDIN_HOST", QStringLiteral("127.0.0.1")));
    if (host.protocol() != QAbstractSocket::IPv4Protocol) {
        standInPrint("error REALM_STANDIN_HOST is not an IPv4 address");
        return 2;
    }
    auto listener = std::unique_ptr<TCP::Listener, DelayedDestructor<Packet::Listener>>(
        new TCP::Listener(host, {}, false, wanted, false, hub.nameClient(), hub));
    const quint16 port = listener->port();
    hub.listeners().emplace_back(std::move(listener));
    hub.connectMultiplexer().addConnector(QStringLiteral("tcp"),
                                          std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient()));

    RPC::ProcedureIds served = RPC::Catalogue::identifiersOf(QStringLiteral("RealmService"));
    for (const RPC::ProcedureId& id : RPC::Catalogue::identifiersOf(QStringLiteral("FileLockService")))
        served.insert(id);
    const PeerCertificate certificate = TestCertificates::make(
        realmKey, QDateTime::currentDateTimeUtc().addSecs(-10), served,
        {QStringLiteral("tcp://%1:%2").arg(host.toString()).arg(port)});
    hub.certificates().addCertificate(certificate, false);

    standInPrint("key " + realmKey.publicKey().encodeBase64());
    standInPrint("certificate " + toBase64Url(ModelToBix::convert(certificate, true)));
    standInPrint("ready");

    StandInCommands commands(server, config, store);
    const int code = application.exec();
    hub.listeners().clear();
    return code;
}
