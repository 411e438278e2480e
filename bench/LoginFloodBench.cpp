// Password guessing from many addresses at once against basic authentication
// as the command API and the metrics server use it (default limits): client
// threads send a wrong password from 5,000 rotating loopback source
// addresses (127.1.0.1 to 127.1.19.250), one request per connection, to a
// server on 127.0.0.1 that runs on this thread. A client whose answer has not
// come within 100 ms (an answer the throttle holds) drops the connection and
// goes on, as a guesser would.
//
// Checked passwords are counted at the server: every request that reached
// the authentication and was not answered 429 had its password checked (the
// handler behind it is never reached). The counters give the checks and the
// 429 answers per second over the run, and the most checks in any one whole
// second. The Warnings the throttle writes are counted too, apart: the
// flood lines (one a minute) and the per-source failure lines. The command
// API and the metrics server both put this authentication with the default
// limits in front of their routers. LOGIN_FLOOD_SECONDS sets the run's
// length (default 10). Two runs: the default limits, and the same without the
// budget of all sources (maximumFailuresPerSecond 0), which throttles per
// source alone.
#include "Wemba/HTTP/BasicAuthentication.h"
#include "Wemba/HTTP/JSONRouter.h"
#include "Wemba/HTTP/Logger.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Logging/Log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int loginFloodSources = 5000;
constexpr int loginFloodClients = 16;

class LoginFloodRouter : public HTTP::JSON::Router {
public:
    LoginFloodRouter() { addRoute(HTTP::Method::GET, QString(), this, &LoginFloodRouter::root); }

private:
    qunique_ptr<HTTP::Response> root(const Request&) { return response(HTTP::Status::Ok, {}, QByteArray("ok")); }
};

// Per whole second of the run: requests that reached the server, and those
// answered 429.
class LoginFloodCounter : public HTTP::Logger {
public:
    LoginFloodCounter(const QElapsedTimer& clock, std::vector<qint64>& requests, std::vector<qint64>& refused)
        : _clock(clock), _requests(requests), _refused(refused)
    {
    }
    void connectionOpened(const QHostAddress&) const override {}
    void connectionClosed(const QHostAddress&) const override {}
    void request(const HTTP::Request&) const override
    {
        _requestSecond = second();
        ++_requests[_requestSecond];
    }
    // A 429 is answered while its request is dispatched, before any other
    // request is read: it counts in its request's second, also when the
    // clock passed a whole second in between.
    void response(const HTTP::Response& response, const HTTP::Parser::Result&) const override
    {
        if (response.status().code() == 429)
            ++_refused[_requestSecond];
    }

private:
    size_t second() const { return std::min(size_t(_clock.elapsed() / 1000), _requests.size() - 1); }

    const QElapsedTimer& _clock;
    std::vector<qint64>& _requests;
    std::vector<qint64>& _refused;
    mutable size_t _requestSecond = 0;
};

// Stands in for the process log during a run: counts the Warnings, writes
// nothing.
class LoginFloodWarnings : public LogInterface {
public:
    void write(const LogEvent& event) override
    {
        if (event.severity != Severity::Warning)
            return;
        if (event.messageTemplate.startsWith(QLatin1String("Login flood")))
            ++flood;
        else if (event.messageTemplate.startsWith(QLatin1String("Failed login")))
            ++failure;
        else
            ++other;
    }

    std::atomic<qint64> flood{0};
    std::atomic<qint64> failure{0};
    std::atomic<qint64> other{0};
};

// One wrong login from the source address; false when nothing could be sent.
bool loginFloodGuess(quint16 port, quint32 source, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
                ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    if (sent) {
        char buffer[512];
        (void)::recv(fd, buffer, sizeof(buffer), 0);
    }
    // Closed at once, without lingering in TIME_WAIT on this side.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
    return sent;
}

void LoginFlood(benchmark::State& state)
{
    const char* secondsText = std::getenv("LOGIN_FLOOD_SECONDS");
    const int seconds = std::max(1, secondsText ? std::atoi(secondsText) : 10);
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> application;
    if (!QCoreApplication::instance())
        application = std::make_unique<QCoreApplication>(argc, argv);

    for (auto _ : state) {
        std::vector<qint64> requests(size_t(seconds) + 2, 0);
        std::vector<qint64> refused(size_t(seconds) + 2, 0);
        QElapsedTimer clock;
        auto authentication = std::make_unique<HTTP::BasicAuthentication>(
            std::make_pair(QStringLiteral("admin"), QStringLiteral("the right one")), QStringLiteral("pylvan"),
            std::make_unique<LoginFloodRouter>());
        HTTP::LoginThrottle::Limits limits;
        if (state.range(0) == 0)
            limits.maximumFailuresPerSecond = 0;
        authentication->limitFailures(QStringLiteral("metrics server"), limits);
        HTTP::Server server(std::move(authentication), QHostAddress::LocalHost, 0,
                            std::make_unique<LoginFloodCounter>(clock, requests, refused));
        const quint16 port = server.serverPort();
        const QByteArray request = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: Basic " +
                                   QByteArray("admin:guess").toBase64() + "\r\n\r\n";
        std::atomic<bool> stop{false};
        std::atomic<qint64> failedSends{0};
        std::atomic<int> nextSource{0};
        std::vector<std::thread> clients;
        LoginFloodWarnings warnings;
        LogInterface* processLog = Logging::exchangeLog(&warnings);
        clock.start();
        for (int c = 0; c < loginFloodClients; ++c) {
            clients.emplace_back([&] {
                while (!stop.load()) {
                    const int i = nextSource.fetch_add(1) % loginFloodSources;
                    const quint32 source = (127u << 24) | (1u << 16) | (quint32(i / 250) << 8) | quint32(i % 250 + 1);
                    if (!loginFloodGuess(port, source, request))
                        ++failedSends;
                }
            });
        }
        while (clock.elapsed() < qint64(seconds) * 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        stop = true;
        for (std::thread& client : clients)
            client.join();
        Logging::exchangeLog(processLog);

        qint64 checked = 0;
        qint64 refusedAll = 0;
        qint64 peak = 0;
        for (int s = 0; s < seconds; ++s) {
            const qint64 checks = requests[size_t(s)] - refused[size_t(s)];
            checked += checks;
            refusedAll += refused[size_t(s)];
            peak = std::max(peak, checks);
        }
        state.counters["checked_per_s"] = double(checked) / seconds;
        state.counters["refused_429_per_s"] = double(refusedAll) / seconds;
        state.counters["peak_checked_in_a_second"] = double(peak);
        state.counters["failed_sends"] = double(failedSends.load());
        state.counters["flood_warnings"] = double(warnings.flood.load());
        state.counters["failure_warnings"] = double(warnings.failure.load());
        state.counters["other_warnings"] = double(warnings.other.load());
    }
}

// Argument 1: the default limits; 0: per source only.
BENCHMARK(LoginFlood)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
