#pragma once

#include <QByteArray>
#include <QString>

// The local Swift server of the tests (scripts/swift-aio). Under ctest it is
// the fixture's, named by PYLVAN_SWIFT_AIO_DIR; a test binary run on its own
// starts one for the process and stops it at exit. Tests skip with the
// reason when there is none (not root, packages missing).
//
//   QString reason;
//   const TestSupport::SwiftServer* swift = TestSupport::SwiftServer::instance(reason);
//   if (!swift) GTEST_SKIP() << reason.toStdString();
namespace TestSupport {

class SwiftServer {
public:
    // Null with the reason when no server can run.
    static const SwiftServer* instance(QString& skipReason);

    QString dir;
    QString authUrl;       // TempAuth
    QString storageUrl;    // of test:tester
    QString user;          // test:tester
    QString key;           // testing
    QString log;           // every server's log lines
    quint16 proxyPort = 0;
    quint16 memcachedPort = 0;

    // Lines of the log that contain the text.
    int logCount(const QString& text) const;
    // Spins the event loop until the log holds at least n such lines.
    bool waitForLogCount(const QString& text, int n, int timeoutMs = 5000) const;
    // Forgets every TempAuth token (memcached's flush_all).
    bool flushTokens() const;
    // A TempAuth token of the user, asked over a blocking socket.
    QByteArray tempAuthToken(const QString& user, const QString& key) const;
    // A blocking request to the storage URL plus path; the status, 0 when
    // none came. The body goes to body when given.
    int request(const QByteArray& method, const QString& path, const QByteArray& token,
                QByteArray* body = nullptr) const;
};

} // namespace TestSupport
