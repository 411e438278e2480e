// The timed access manager against a local server that accepts and never
// answers: replies end with OperationCanceledError once the time-out (kept
// between 2 and 300 seconds) has passed, and a reply deleted first is never
// touched again.
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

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
        EXPECT_GE(elapsed.elapsed(), 1900);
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

} // namespace

} // namespace TimedNetworkAccessManagerTestLocal
