/*
 * Gives tests a Swift object storage server on this machine, either one named by the environment
 * or one started through the swift-aio script. The first call of instance() settles which, and
 * later calls return the same server or the same reason for having none. Its addresses, ports and
 * credentials are read from the env file in the server's directory. The other methods use those
 * fields to send raw HTTP requests to the proxy, search the server's log and empty its memcached.
 */
#include "Support/SwiftServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace TestSupport {

namespace {

QString swiftServerScript()
{
    return QStringLiteral(PYLVAN_SOURCE_DIR "/scripts/swift-aio");
}

// The server this process started itself, stopped at exit.
QString& swiftServerOwnDir()
{
    static QString dir;
    return dir;
}

// Runs at process exit. The server is stopped before its directory goes, because the script is
// given that directory to find it. An empty name means there is nothing to stop.
void swiftServerStopOwn()
{
    if (swiftServerOwnDir().isEmpty())
        return;
    QProcess::execute(swiftServerScript(), {QStringLiteral("stop"), swiftServerOwnDir()});
    QDir(swiftServerOwnDir()).removeRecursively();
}

bool swiftServerRead(const QString& dir, SwiftServer& server)
{
    QFile file(QDir(dir).filePath(QStringLiteral("env")));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Splits at the first equals sign, so a value may contain more of them: A=b=c gives the
        // name A and the value b=c.
        const int equals = line.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray name = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        if (name == "SWIFT_AIO_DIR")
            server.dir = value;
        else if (name == "SWIFT_AIO_AUTH_URL")
            server.authUrl = value;
        else if (name == "SWIFT_AIO_STORAGE_URL")
            server.storageUrl = value;
        else if (name == "SWIFT_AIO_USER")
            server.user = value;
        else if (name == "SWIFT_AIO_KEY")
            server.key = value;
        else if (name == "SWIFT_AIO_LOG")
            server.log = value;
        else if (name == "SWIFT_AIO_PROXY_PORT")
            server.proxyPort = quint16(value.toUInt());
        else if (name == "SWIFT_AIO_MEMCACHED_PORT")
            server.memcachedPort = quint16(value.toUInt());
    }
    // A port that is no number reads as 0, so a damaged or half-written file is refused here.
    // Other missing settings are not noticed.
    return server.proxyPort != 0 && !server.authUrl.isEmpty();
}

// One HTTP/1.0 exchange with the proxy: status, headers and body.
int swiftServerExchange(quint16 port, const QByteArray& head, QByteArray* headers, QByteArray* body)
{
    // Returns the status code, or 0 when the proxy can't be reached or sends no complete header.
    // Both output pointers may be null.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 0;
    socket.write(head);
    QByteArray reply;
    // In HTTP/1.0 the end of the reply is the server closing the connection, so this reads until
    // then, or until 30 seconds pass without data. The read after the loop collects what arrived
    // together with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        reply += socket.readAll();
    reply += socket.readAll();
    const int end = reply.indexOf("\r\n\r\n");
    if (end < 0)
        return 0;
    if (headers)
        *headers = reply.left(end);
    if (body)
        *body = reply.mid(end + 4);
    // The status is the second word of the first line: "HTTP/1.0 200 OK" gives 200.
    return reply.split(' ').value(1).toInt();
}

} // namespace

// Returns null when there is no server, with the reason for the test to skip. The server stays
// owned by this function, so callers must not delete it.
const SwiftServer* SwiftServer::instance(QString& skipReason)
{
    static std::once_flag once;
    static std::unique_ptr<SwiftServer> server;
    static QString reason;
    std::call_once(once, [] {
        const QString fixture = QProcessEnvironment::systemEnvironment().value(QStringLiteral("PYLVAN_SWIFT_AIO_DIR"));
        auto found = std::make_unique<SwiftServer>();
        // A server named by the environment belongs to whoever started it: it is not stopped at
        // exit, and if its env file can't be used, no server is started in its place.
        if (!fixture.isEmpty()) {
            if (swiftServerRead(fixture, *found))
                server = std::move(found);
            else
                reason = QStringLiteral("the Swift server fixture did not start (needs root and the packages of "
                                        "scripts/swift-aio install)");
            return;
        }
        if (geteuid() != 0) {
            reason = QStringLiteral("the local Swift server needs root");
            return;
        }
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/swift-proxy-server")) ||
            !QFileInfo::exists(QStringLiteral("/usr/bin/memcached"))) {
            reason = QStringLiteral("the Swift packages are missing (scripts/swift-aio install)");
            return;
        }
        // mkdtemp() replaces the X characters in this buffer, so the directory's real name is read
        // back from it afterwards.
        QByteArray pattern = QDir::temp().filePath(QStringLiteral("pylvan-swift-XXXXXX")).toLocal8Bit();
        if (!mkdtemp(pattern.data())) {
            reason = QStringLiteral("could not make a directory for the Swift server");
            return;
        }
        const QString dir = QString::fromLocal8Bit(pattern);
        QProcess start;
        // Joins error output to normal output, so that the skip reason shows both.
        start.setProcessChannelMode(QProcess::MergedChannels);
        start.start(swiftServerScript(), {QStringLiteral("start"), dir});
        // Starting may take up to three minutes. After a failure the script's stop still runs,
        // since parts of the server may already be up.
        if (!start.waitForFinished(180000) || start.exitCode() != 0) {
            reason = QStringLiteral("the local Swift server did not start: ") + QString::fromLocal8Bit(start.readAll());
            QProcess::execute(swiftServerScript(), {QStringLiteral("stop"), dir});
            return;
        }
        // This call constructs the static string before the handler is registered. Exit undoes
        // them in reverse order, so the string still exists when the handler reads it.
        swiftServerOwnDir() = dir;
        std::atexit(swiftServerStopOwn);
        if (swiftServerRead(dir, *found))
            server = std::move(found);
        else
            reason = QStringLiteral("the local Swift server wrote no env file");
    });
    // Assigned on every call, so a successful one clears what the caller had in it.
    skipReason = reason;
    return server.get();
}

int SwiftServer::logCount(const QString& text) const
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int count = 0;
    const QByteArray needle = text.toUtf8();
    // Counts lines that contain the text; several matches in one line count once.
    for (const QByteArray& line : file.readAll().split('\n'))
        count += line.contains(needle) ? 1 : 0;
    return count;
}

// The count covers the whole log, not just new lines. To wait for one more line, take logCount()
// before the action and pass that number plus one.
bool SwiftServer::waitForLogCount(const QString& text, int n, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    while (logCount(text) < n) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // Keeps this thread's event loop going, so a client under test that lives here can make
        // the requests being waited for.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// Empties all of memcached, where Swift's tempauth keeps its tokens, so tokens issued earlier are
// no longer accepted from there.
bool SwiftServer::flushTokens() const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, memcachedPort);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write("flush_all\r\n");
    QByteArray answer;
    // The answer may come in pieces, so reading goes on until a full line is there or 5 seconds
    // bring nothing.
    while (!answer.contains("\r\n") && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer.startsWith("OK");
}

// Logs in with the given name and password and returns the token, or an empty array when the
// status is not 200 or the header is missing.
QByteArray SwiftServer::tempAuthToken(const QString& name, const QString& password) const
{
    const QByteArray head = "GET " + QUrl(authUrl).path().toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Auth-User: " +
                            name.toLatin1() + "\r\nX-Auth-Key: " + password.toLatin1() + "\r\n\r\n";
    QByteArray headers;
    if (swiftServerExchange(proxyPort, head, &headers, nullptr) != 200)
        return QByteArray();
    for (const QByteArray& line : headers.split('\n')) {
        // Header names may come in any case, so a lowered copy is compared while the token is cut
        // from the original line. Trimming removes the carriage return left by the split.
        if (line.toLower().startsWith("x-auth-token:"))
            return line.mid(line.indexOf(':') + 1).trimmed();
    }
    return QByteArray();
}

int SwiftServer::request(const QByteArray& method, const QString& path, const QByteArray& token,
                         QByteArray* body) const
{
    // The path is appended as it is: it should start with a slash and already be percent-encoded.
    // With a storage path of /v1/AUTH_x, the path /c/o asks for /v1/AUTH_x/c/o. No request body is
    // sent.
    const QByteArray head = method + ' ' + QUrl(storageUrl).path().toLatin1() + path.toLatin1() +
                            " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + token + "\r\nContent-Length: 0\r\n\r\n";
    return swiftServerExchange(proxyPort, head, nullptr, body);
}

} // namespace TestSupport
