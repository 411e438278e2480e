// The timed access manager against a local server that accepts and never
// answers: replies end with OperationCanceledError once the time-out (kept
// between 2 and 300 seconds) has passed, and a reply deleted first is never
// touched again. Against a server that answers a request before its body
// has come, the next request is never read as the rest of that body.
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TimedNetworkAccessManagerTestLocal {

namespace {

using std::chrono::seconds;

// Accepts connections and keeps them open without a word.
class SilentServer : public QTcpServer {
public:
    SilentServer() { listen(QHostAddress::LocalHost, 0); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/silent").arg(serverPort())); }
    int accepted() const { return _accepted; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        ++_accepted;
    }

private:
    int _accepted = 0;
};

bool pumpFor(qint64 milliseconds, const std::function<bool()>& until)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!until()) {
        if (elapsed.hasExpired(milliseconds))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 that refuses every PUT with
// 401 as soon as its head is in, before its body, as a server does that
// refuses a request on its headers (a forgotten token), and answers every
// other request 200. It then reads the body and drops it, and takes what
// follows for the next request; a request asking for "Connection: close" has
// its connection closed after the answer. One thread per connection, with
// blocking sockets: it answers at once, whatever the test's thread is doing.
// It notes each request line that does not start with a method.
class EarlyRefuser {
public:
    EarlyRefuser()
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(_listener, 64) != 0 ||
            getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        _port = ntohs(address.sin_port);
        _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~EarlyRefuser()
    {
        _stop = true;
        if (_acceptor.joinable())
            _acceptor.join();
        for (std::thread& connection : _connections)
            connection.join();
        close(_listener);
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(path); }
    int requests() const { return _requests.load(); }
    QStringList broken() const
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        return _broken;
    }

private:
    // Waits up to a fifth of a second for the descriptor to be readable.
    static bool readable(int descriptor)
    {
        pollfd poll{descriptor, POLLIN, 0};
        return ::poll(&poll, 1, 200) > 0;
    }

    void acceptLoop()
    {
        while (!_stop) {
            if (!readable(_listener))
                continue;
            const int connection = accept(_listener, nullptr, nullptr);
            if (connection >= 0)
                _connections.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(int connection)
    {
        QByteArray buffer;
        qint64 owed = 0;
        char chunk[65536];
        for (;;) {
            const qint64 dropped = std::min<qint64>(owed, buffer.size());
            buffer.remove(0, int(dropped));
            owed -= dropped;
            const int end = owed > 0 ? -1 : buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = buffer.left(end);
                buffer.remove(0, end + 4);
                ++_requests;
                const QByteArray line = head.left(head.indexOf("\r\n"));
                if (!line.startsWith("PUT /") && !line.startsWith("GET /")) {
                    const std::lock_guard<std::mutex> lock(_mutex);
                    _broken << QString::fromLatin1(line);
                }
                const QByteArray lower = head.toLower();
                const int length = lower.indexOf("\r\ncontent-length:");
                owed = length < 0 ? 0 : lower.mid(length + 17, lower.indexOf("\r\n", length + 2) - length - 17).trimmed().toLongLong();
                const bool closing = lower.contains("\r\nconnection: close");
                const QByteArray answer = QByteArray(line.startsWith("PUT ") ? "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n"
                                                                              : "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n") +
                                          (closing ? "Connection: close\r\n\r\n" : "\r\n") + "Unauthorized";
                if (write(connection, answer.constData(), size_t(answer.size())) != answer.size() || closing)
                    break;
                continue;
            }
            if (!readable(connection)) {
                if (_stop)
                    break;
                continue;
            }
            const ssize_t received = read(connection, chunk, sizeof chunk);
            if (received <= 0)
                break;
            buffer.append(chunk, int(received));
        }
        close(connection);
    }

    int _listener = -1;
    quint16 _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _requests{0};
    std::thread _acceptor;
    std::vector<std::thread> _connections;
    mutable std::mutex _mutex;
    QStringList _broken;
};

TEST(TimedNetworkAccessManager, TimeoutIsKeptBetweenTwoAndThreeHundredSeconds)
{
    const struct {
        seconds given;
        seconds kept;
    } cases[] = {{seconds(0), seconds(2)}, {seconds(1), seconds(2)}, {seconds(2), seconds(2)},
                 {seconds(60), seconds(60)}, {seconds(300), seconds(300)}, {seconds(600), seconds(300)},
                 {seconds(-5), seconds(2)}};
    for (const auto& c : cases)
        EXPECT_EQ(TimedNetworkAccessManager(nullptr, c.given).timeout(), c.kept) << c.given.count();
}

TEST(TimedNetworkAccessManager, QtsManagerIsMadeAtTheFirstRequestOnly)
{
    // Qt's manager starts threads of its network layer when it is made; the
    // store registry owns a timed manager that nothing may ever ask.
    SilentServer server;
    TimedNetworkAccessManager manager(nullptr, seconds(2));
    EXPECT_TRUE(manager.findChildren<QNetworkAccessManager*>().isEmpty());
    std::unique_ptr<QNetworkReply> get(manager.get(QNetworkRequest(server.url())));
    std::unique_ptr<QNetworkReply> head(manager.head(QNetworkRequest(server.url())));
    EXPECT_EQ(manager.findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    EXPECT_EQ(get->manager(), head->manager());
}

TEST(TimedNetworkAccessManager, SilentRepliesAreAbortedAtTheTimeout)
{
    SilentServer server;
    for (const seconds given : {seconds(0), seconds(1)}) {
        TimedNetworkAccessManager manager(nullptr, given);
        QElapsedTimer elapsed;
        elapsed.start();
        std::unique_ptr<QNetworkReply> get(manager.get(QNetworkRequest(server.url())));
        std::unique_ptr<QNetworkReply> post(manager.post(QNetworkRequest(server.url()), QByteArray("body")));
        ASSERT_TRUE(pumpFor(20000, [&] { return get->isFinished() && post->isFinished(); }));
        // Qt's coarse timers may fire up to a twentieth early.
        EXPECT_GE(elapsed.elapsed(), 1800);
        EXPECT_EQ(get->error(), QNetworkReply::OperationCanceledError);
        EXPECT_EQ(post->error(), QNetworkReply::OperationCanceledError);
    }
    EXPECT_GE(server.accepted(), 2);
}

TEST(TimedNetworkAccessManager, DeletedReplyIsLeftAlone)
{
    SilentServer server;
    TimedNetworkAccessManager manager(nullptr, seconds(2));
    QNetworkReply* deleted = manager.get(QNetworkRequest(server.url()));
    std::unique_ptr<QNetworkReply> kept(manager.get(QNetworkRequest(server.url())));
    int aborted = 0;
    QObject::connect(deleted, &QNetworkReply::errorOccurred, [&] { ++aborted; });
    delete deleted;
    // The kept reply's abort comes after the deleted one's would have.
    ASSERT_TRUE(pumpFor(20000, [&] { return kept->isFinished(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(kept->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(aborted, 0);
}

TEST(TimedNetworkAccessManager, ARequestAnsweredBeforeItsBodyLeavesNothingOwedOnItsConnection)
{
    // Qt's manager, kept alive, at times finishes a request answered before
    // its body left without ever sending the body, and sends the next
    // request on the same connection: the server takes the first bytes of
    // that request for the body it is owed. Eight callers each put and,
    // refused, ask for a token, as the Swift store does; kept alive, about
    // one put in a few hundred lost its body.
    EarlyRefuser server;
    const int callers = 8;
    const int rounds = 500;
    int finished = 0;
    QStringList failures;
    std::mt19937 random(7);
    TimedNetworkAccessManager manager(nullptr, seconds(60));
    const QUrl token(server.url(QStringLiteral("/auth/v1.0")));
    std::vector<std::function<void(int)>> round(callers);
    for (int caller = 0; caller < callers; ++caller) {
        round[caller] = [&, caller](int i) {
            if (i == rounds) {
                ++finished;
                return;
            }
            const QUrl object(server.url(QStringLiteral("/v1/AUTH_test/c/%1-%2").arg(caller).arg(i)));
            QNetworkReply* put = manager.put(QNetworkRequest(object), QByteArray("0123456789"));
            QObject::connect(put, &QNetworkReply::finished, put, [&, caller, i, put] {
                put->deleteLater();
                if (put->error() != QNetworkReply::AuthenticationRequiredError)
                    failures << QStringLiteral("PUT: %1 %2").arg(put->error()).arg(put->errorString());
                QNetworkReply* get = manager.get(QNetworkRequest(token));
                QObject::connect(get, &QNetworkReply::finished, get, [&, caller, i, get] {
                    get->deleteLater();
                    if (get->error() != QNetworkReply::NoError)
                        failures << QStringLiteral("GET: %1 %2").arg(get->error()).arg(get->errorString());
                    // Callers that do not move in step.
                    if (random() % 3 == 0)
                        QThread::usleep(random() % 500);
                    round[caller](i + 1);
                });
            });
        };
        round[caller](0);
    }
    // Stops at the first request that does not start whole.
    pumpFor(240000, [&] { return finished == callers || !server.broken().isEmpty(); });
    EXPECT_TRUE(server.broken().isEmpty()) << server.broken().join("\n").toStdString();
    EXPECT_EQ(finished, callers);
    EXPECT_EQ(server.requests(), callers * rounds * 2);
    EXPECT_TRUE(failures.isEmpty()) << failures.mid(0, 5).join("\n").toStdString();
}

} // namespace

} // namespace TimedNetworkAccessManagerTestLocal
