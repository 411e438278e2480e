// Sends arbitrary requests through the command API's handler as the
// application assembles it, over an application built in this process on a
// scratch data directory: every mounted router, the real project database
// and identity database behind them. Input lines: the method byte, the URL
// path, the X-Authorization value, the Authorization value; the rest is the
// body. A credential line "R" stands for the right credentials, and a method
// byte with its high bit set sends them in "Authorization" whatever the
// lines say, so half of the inputs pass the authentication. Every request
// must be answered (project creation within its bounded wait) with a valid
// status; nothing may crash or leak.
#include "Support/FuzzCheck.h"
#include "Support/FuzzFiles.h"

#include "Pylvan/CommandServer/Mounts.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/HeaderValues.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdint>
#include <memory>

namespace {

using namespace HTTP;

const QString password = QStringLiteral("fuzz-password");
// More projects than this and the application starts afresh, so that the
// stores (and their threads) made by the inputs stay few.
constexpr size_t maximumProjects = 12;

class Application {
public:
    Application()
    {
        static int generation = 0;
        const QString dir = FuzzFiles::freshDirectory(QStringLiteral("node%1").arg(generation++ % 2));
        auto settings = std::make_unique<Settings::FromMap>(QMap<QString, QVariant>{
            {QStringLiteral("Networking/Default"), false},
            {QStringLiteral("Peer/BroadCaster"), false},
            {QStringLiteral("StatisticsCollection"), false},
            {QStringLiteral("CommandServer/password"), password}});
        pylvan = std::make_unique<Pylvan>(PrivateKey::random(), QDir(dir), std::move(settings), false,
                                          QStringLiteral("fuzz"), nullptr);
        pylvan->start();
        pump([this] { return pylvan->isStarted(); }, 60000);
        FuzzSupport::check(pylvan->isStarted(), "application did not start");
        CommandServer::Mounts* mounts = nullptr;
        handler = CommandServer::Mounts::createHandler(*pylvan, mounts);
    }
    ~Application()
    {
        handler.reset();
        pylvan.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static void pump(const std::function<bool()>& done, int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < milliseconds)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }

    std::unique_ptr<Pylvan> pylvan;
    std::unique_ptr<Handler> handler;
};

QByteArray rightCredentials()
{
    return "Basic " + ("admin:" + password.toUtf8()).toBase64();
}

QByteArray credentials(const QByteArray& line)
{
    return line == "R" ? rightCredentials() : line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzFiles::quietLog();
    Cryptography::init();
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept for the whole run, never destroyed at exit.
    static Application* application = new Application;

    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QList<QByteArray> lines = input.split('\n');
    if (lines.size() < 4 || lines[0].isEmpty())
        return 0;
    const uint8_t code = static_cast<uint8_t>(lines[0][0]);
    const Method method((code & 0x7f) % 34);
    const QUrl url = QUrl::fromEncoded("http://h" + lines[1]);
    Headers headers;
    if (!lines[2].isEmpty())
        headers += Header::Pair(QByteArray("X-Authorization"), credentials(lines[2]));
    if (code & 0x80)
        headers += Header::Pair(QByteArray("Authorization"), rightCredentials());
    else if (!lines[3].isEmpty())
        headers += Header::Pair(QByteArray("Authorization"), credentials(lines[3]));
    QBuffer body;
    body.setData(input.mid(lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size() + 4));
    body.open(QIODevice::ReadOnly);

    {
        qunique_ptr<Response> response =
            application->handler->dispatch(Request(method, url, Path(url), headers, QHostAddress::LocalHost, body));
        FuzzSupport::check(response != nullptr, "no response");
        // A new project is answered once its stores loaded (at most 10 s).
        Response* pending = response.get();
        Application::pump([pending] { return pending->isReady(); }, 30000);
        FuzzSupport::check(response->isReady(), "response not ready");
        FuzzSupport::check(response->status().code() >= 200 && response->status().code() < 600, "invalid status");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (application->pylvan->projectDatabase().projectDescriptors().size() > maximumProjects) {
        delete application;
        application = new Application;
    }
    return 0;
}
