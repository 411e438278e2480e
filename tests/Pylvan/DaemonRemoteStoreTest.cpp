// The real daemon with its project content in object storage, once with an
// OpenStack Swift content store and once with an S3 one, both served by the
// local Swift server (scripts/swift-aio, whose S3 layer answers the S3 store)
// in a network namespace of the test's own. The daemon joins that namespace,
// and so do curl (the command API), the jail tool, the swift client and
// botocore. Between the daemon and the server sits a small forwarding proxy of
// the test's own that can hold the store's deletions at a gate, so that a
// removal's remote deletion really blocks the store cleaner for as long as the
// test wants.
//
// The server, its namespace and the gate are the test process's: the first
// case starts them and the cases that follow share them (each case's
// projects have stores of their own: a Swift container's name is random, an
// S3 bucket is named after the device's key, which each case's new jail makes
// anew). The cases of one backend share a CTest entry, and so one server
// (tests/AddTestGroups.cmake).
#include "Daemon.h"
#include "GeneratedTrees.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include <sys/stat.h>

namespace DaemonRemoteStoreTestLocal {

namespace {

using DaemonSupport::Node;

enum class Backend { Swift, S3 };

const QString remoteStoreApiPassword = QStringLiteral("remote store pw");

// A forwarding HTTP proxy in front of the Swift server. Every request goes
// on unchanged (Host header included, so TempAuth's storage URL and the S3
// signatures name the proxy); while the file "hold" exists in its directory
// a deletion (DELETE, or S3's multi-object POST ?delete) waits before it is
// sent on, after a "HELD" line in its log. While the file "slow-head" exists,
// a HEAD of an object (its name 64 hexadecimal digits) waits the seconds
// that file names before it is sent on.
const char* const remoteStoreGateScript = R"PY(
import http.client, http.server, os, re, socket, sys, threading, time
directory, upstream_port = sys.argv[1], int(sys.argv[2])
log_lock = threading.Lock()

def note(line):
    with log_lock:
        with open(os.path.join(directory, 'gate.log'), 'a') as f:
            f.write(line + '\n')

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def read_body(self):
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            body = b''
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get('Content-Length', '0') or '0')
        return self.rfile.read(length) if length > 0 else b''
    def forward(self):
        body = self.read_body()
        slow = os.path.join(directory, 'slow-head')
        if self.command == 'HEAD' and os.path.exists(slow) and \
                re.search(r'/[0-9a-f]{64}$', self.path.split('?', 1)[0]):
            try:
                time.sleep(float(open(slow).read().strip() or '1'))
            except (OSError, ValueError):
                pass
        deletion = self.command == 'DELETE' or (self.command == 'POST' and 'delete' in self.path.split('?', 1)[-1])
        if deletion and os.path.exists(os.path.join(directory, 'hold')):
            note('HELD %s %s' % (self.command, self.path))
            while os.path.exists(os.path.join(directory, 'hold')):
                time.sleep(0.05)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ('connection', 'transfer-encoding', 'content-length', 'expect')}
        if body or self.command in ('PUT', 'POST'):
            headers['Content-Length'] = str(len(body))
        try:
            connection = http.client.HTTPConnection('127.0.0.1', upstream_port, timeout=120)
            connection.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for k, v in headers.items():
                connection.putheader(k, v)
            connection.endheaders(body if body else None)
            reply = connection.getresponse()
            data = reply.read()
            status, reason, reply_headers = reply.status, reply.reason, reply.getheaders()
            connection.close()
        except Exception as e:
            note('FAILED %s %s %s' % (self.command, self.path, e))
            self.close_connection = True
            return
        note('%s %s %d' % (self.command, self.path, status))
        self.send_response_only(status, reason)
        for k, v in reply_headers:
            if k.lower() in ('connection', 'transfer-encoding', 'keep-alive'):
                continue
            if k.lower() == 'content-length' and self.command != 'HEAD':
                continue
            self.send_header(k, v)
        if self.command != 'HEAD':
            self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if self.command != 'HEAD' and data:
            self.wfile.write(data)
    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

server = Server(('127.0.0.1', 0), Handler)
with open(os.path.join(directory, 'gate.port.tmp'), 'w') as f:
    f.write('%d\n' % server.server_address[1])
os.rename(os.path.join(directory, 'gate.port.tmp'), os.path.join(directory, 'gate.port'))
server.serve_forever()
)PY";

// Lists a bucket's object names under a prefix (one a line), signed by
// botocore like any S3 client.
const char* const remoteStoreListScript = R"PY(
import sys, botocore.session
from botocore.config import Config
endpoint, access, secret, region, bucket, prefix = sys.argv[1:7]
client = botocore.session.get_session().create_client(
    's3', endpoint_url=endpoint, aws_access_key_id=access, aws_secret_access_key=secret, region_name=region,
    config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}))
token = None
while True:
    arguments = {'Bucket': bucket, 'Prefix': prefix}
    if token:
        arguments['ContinuationToken'] = token
    page = client.list_objects_v2(**arguments)
    for entry in page.get('Contents', []):
        print(entry['Key'])
    if not page.get('IsTruncated'):
        break
    token = page['NextContinuationToken']
)PY";

// Deletes, under a prefix of a bucket, every object but the prefix's own
// folder object ("objects"), or every object of the bucket and the bucket
// itself ("bucket").
const char* const remoteStoreDeleteScript = R"PY(
import sys, botocore.session
from botocore.config import Config
endpoint, access, secret, region, bucket, prefix, what = sys.argv[1:8]
client = botocore.session.get_session().create_client(
    's3', endpoint_url=endpoint, aws_access_key_id=access, aws_secret_access_key=secret, region_name=region,
    config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}))
listed = prefix if what == 'objects' else ''
token = None
names = []
while True:
    arguments = {'Bucket': bucket, 'Prefix': listed}
    if token:
        arguments['ContinuationToken'] = token
    page = client.list_objects_v2(**arguments)
    names += [entry['Key'] for entry in page.get('Contents', [])]
    if not page.get('IsTruncated'):
        break
    token = page['NextContinuationToken']
if what == 'objects':
    names = [name for name in names if name != prefix]
    if not names:
        sys.exit('nothing to delete')
# One by one: the server's multi-object delete wants a Content-MD5 header.
for name in names:
    client.delete_object(Bucket=bucket, Key=name)
if what == 'bucket':
    client.delete_bucket(Bucket=bucket)
)PY";

struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The Swift server and the gate in a network namespace of their own, held
// open by a sleeping process.
class ObjectStoreNamespace {
public:
    ~ObjectStoreNamespace() { stop(); }

    // Starts it all in a new directory; false with the reason in failure().
    bool start(const QString& directory)
    {
        _dir = directory;
        _env.clear();
        gatePort = serverPort = 0;
        QDir().mkpath(_dir);
        const QString gate = _dir + "/gate.py";
        QFile script(gate);
        if (!script.open(QIODevice::WriteOnly) || script.write(remoteStoreGateScript) < 0)
            return fail("could not write the gate script");
        script.close();
        const QString holder = QStringLiteral(
            "ip link set lo up || exit 1\n"
            "\"$1\" start \"$2/aio\" > \"$2/aio-start.log\" 2>&1 || exit 1\n"
            "port=$(sed -n 's/^SWIFT_AIO_PROXY_PORT=//p' \"$2/aio/env\")\n"
            "python3 \"$3\" \"$2\" \"$port\" > \"$2/gate.out\" 2>&1 &\n"
            "echo $! > \"$2/gate.pid\"\n"
            "exec sleep 100000\n");
        _holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Python's start of the servers takes some twenty-five processor seconds:
        // on two cores shared with other tests the readiness may need more
        // than the script's own minute.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SWIFT_AIO_READY_TIMEOUT", "180");
        _holder.setProcessEnvironment(environment);
        _holder.start("unshare", {"-n", "--", "sh", "-c", holder, "sh", QStringLiteral(PYLVAN_SOURCE_DIR "/scripts/swift-aio"),
                                  _dir, gate});
        if (!_holder.waitForStarted(20000))
            return fail("the namespace holder did not start");
        const bool up = GeneratedTrees::pollFor(
            [&] { return QFileInfo::exists(_dir + "/gate.port") || _holder.state() == QProcess::NotRunning; }, 240000);
        if (!up || !QFileInfo::exists(_dir + "/gate.port"))
            return fail("the Swift server did not start: " + QString::fromUtf8(readWhole(_dir + "/aio-start.log")) +
                        QString::fromUtf8(readWhole(_dir + "/gate.out")));
        for (const QByteArray& line : readWhole(_dir + "/aio/env").split('\n')) {
            const int equals = line.indexOf('=');
            if (equals > 0)
                _env.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
        gatePort = quint16(readWhole(_dir + "/gate.port").trimmed().toUInt());
        serverPort = quint16(_env.value("SWIFT_AIO_PROXY_PORT").toUInt());
        return gatePort != 0 && serverPort != 0 ? true : fail("no ports in " + _dir);
    }

    void stop()
    {
        if (_holder.state() == QProcess::NotRunning)
            return;
        QProcess::execute(QStringLiteral(PYLVAN_SOURCE_DIR "/scripts/swift-aio"), {"stop", _dir + "/aio"});
        const qint64 gatePid = readWhole(_dir + "/gate.pid").trimmed().toLongLong();
        if (gatePid > 0)
            ::kill(pid_t(gatePid), SIGTERM);
        _holder.kill();
        _holder.waitForFinished(20000);
    }

    bool running() const { return _holder.state() != QProcess::NotRunning; }
    pid_t pid() const { return pid_t(_holder.processId()); }
    QString failure() const { return _failure; }
    QString env(const QString& name) const { return _env.value(name); }
    QString dir() const { return _dir; }

    // Runs the command in the namespace, the input on its standard input.
    Outcome run(const QStringList& command, const QByteArray& input = {}, int timeoutMs = 300000) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QDir::tempPath());
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            environment.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(environment);
        process.start("nsenter", QStringList{QStringLiteral("--net=/proc/%1/ns/net").arg(pid()), "--"} + command);
        if (!input.isEmpty())
            process.write(input);
        process.closeWriteChannel();
        Outcome outcome;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished(5000);
            outcome.err = "timed out: " + command.join(' ').toUtf8();
            return outcome;
        }
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = process.readAllStandardOutput();
        outcome.err = process.readAllStandardError();
        return outcome;
    }

    // A port no one listens on in the namespace.
    quint16 freePort() const
    {
        const Outcome outcome = run({"python3", "-c",
                                     "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
                                     "print(s.getsockname()[1])"});
        return quint16(outcome.out.trimmed().toUInt());
    }

    // Starts the object server again, as the script started it, after a
    // case stopped it; its pid goes where the script's stop looks for it.
    // False when it does not answer its health check in time.
    bool restartObjectServer() const
    {
        const QString aio = _dir + "/aio";
        const Outcome started = run({"sh", "-c",
                                     "d=$1\n"
                                     "/usr/bin/python3 /usr/bin/swift-object-server \"$d/etc/object-server.conf\" "
                                     "</dev/null >>\"$d/log/object-server.out\" 2>&1 &\n"
                                     "pid=$!\n"
                                     "s=$(cat /proc/$pid/stat) || exit 1\n"
                                     "s=${s##*) }\n"
                                     "set -- $s\n"
                                     "echo \"$pid ${20}\" > \"$d/run/object-server.pid\"\n",
                                     "sh", aio});
        if (started.exitCode != 0)
            return false;
        static const QRegularExpression portLine(QStringLiteral("(?m)^bind_port = (\\d+)$"));
        const QString port =
            portLine.match(QString::fromUtf8(readWhole(aio + "/etc/object-server.conf"))).captured(1);
        return !port.isEmpty() && GeneratedTrees::pollFor(
                                      [&] {
                                          return run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                      "--max-time", "2", "http://127.0.0.1:" + port + "/healthcheck"})
                                                     .out == "200";
                                      },
                                      120000);
    }

    QByteArray gateLog() const { return readWhole(_dir + "/gate.log"); }
    // Forgets what the gate logged for an earlier case.
    void clearGateLog() { QFile(_dir + "/gate.log").open(QIODevice::WriteOnly | QIODevice::Truncate); }
    // Each object HEAD waits that many seconds at the gate (0: none).
    void slowHeads(double seconds)
    {
        QFile file(_dir + "/slow-head");
        if (seconds <= 0) {
            file.remove();
            return;
        }
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QByteArray::number(seconds));
    }
    void hold(bool held)
    {
        if (held)
            QFile(_dir + "/hold").open(QIODevice::WriteOnly);
        else
            QFile::remove(_dir + "/hold");
    }

    quint16 gatePort = 0;
    quint16 serverPort = 0;

private:
    bool fail(const QString& reason)
    {
        _failure = reason;
        return false;
    }

    QString _dir;
    QProcess _holder;
    QMap<QString, QString> _env;
    QString _failure;
};

struct Answer {
    int status = 0;
    QByteArray body;
    double seconds = 0;

    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
};

class DaemonRemoteStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable() || QStandardPaths::findExecutable("nsenter").isEmpty())
            GTEST_SKIP() << "needs root, unshare(1), nsenter(1) and ip(8) for a network namespace of its own";
        if (!QFileInfo::exists("/usr/bin/swift-proxy-server") || !QFileInfo::exists("/usr/bin/memcached"))
            GTEST_SKIP() << "the Swift packages are missing (scripts/swift-aio install)";
        for (const char* tool : {"curl", "jq", "python3"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        }
        if (!QFileInfo::exists(GeneratedTrees::dataDirectory() + "/gen.py"))
            GTEST_SKIP() << "needs gen.py in " << GeneratedTrees::dataDirectory().toStdString() << " (set PYLVAN_BENCH_DATA)";
        if (GetParam() == Backend::Swift && !QFileInfo::exists("/usr/bin/swift"))
            GTEST_SKIP() << "needs the swift client (python3-swiftclient)";
        if (GetParam() == Backend::S3 && QProcess::execute("python3", {"-c", "import botocore"}) != 0)
            GTEST_SKIP() << "needs python3-botocore";
        ASSERT_TRUE(_dir.isValid());
        if (!_server.running()) {
            if (!_sharedServerDirectory)
                _sharedServerDirectory = std::make_unique<QTemporaryDir>();
            ASSERT_TRUE(_sharedServerDirectory->isValid());
            const bool started = _server.start(_sharedServerDirectory->filePath(QString::number(++_serverStarts)));
            if (!started)
                _server.stop();
            ASSERT_TRUE(started) << _server.failure().toStdString();
        }
        _server.hold(false);
        _server.slowHeads(0);
        _server.clearGateLog();
        _jail = path("jail");
        _apiPort = _server.freePort();
        ASSERT_NE(_apiPort, 0);
        DaemonSupport::configureJail(_jail, {{"CommandServer/Enabled", true},
                                             {"CommandServer/password", remoteStoreApiPassword},
                                             {"CommandServer/Port", _apiPort},
                                             {"Peer/BroadCaster", false}});
    }

    void TearDown() override
    {
        if (_nodeB) {
            _nodeB->stop();
            _nodeB.reset();
        }
        if (_node) {
            _node->stop();
            _node.reset();
        }
        // A case that stopped the object server starts it again for the
        // next one; failing that, the next case starts a new server.
        if (_objectServerStopped && !_server.restartObjectServer())
            _server.stop();
    }

    static void TearDownTestSuite()
    {
        _sharedServer.reset();
        _sharedServerDirectory.reset();
    }

    // The process's server, started by the first case that needs it.
    static ObjectStoreNamespace& sharedServer()
    {
        if (!_sharedServer)
            _sharedServer = std::make_unique<ObjectStoreNamespace>();
        return *_sharedServer;
    }

    QString path(const QString& name) const { return _dir.filePath(name); }
    bool isSwift() const { return GetParam() == Backend::Swift; }

    // The content-store template: through the gate, or straight to the
    // server; with the server's password or another.
    QJsonObject storeTemplate(bool throughGate = true, const QString& password = QStringLiteral("testing")) const
    {
        const quint16 port = throughGate ? _server.gatePort : _server.serverPort;
        const QString host = QStringLiteral("127.0.0.1:%1").arg(port);
        if (isSwift())
            return QJsonObject{{"type", "Swift"},
                               {"AuthURL", "http://" + host + "/auth/v1.0"},
                               {"username", "test:tester"},
                               {"password", password},
                               {"tennant", ""}};
        return QJsonObject{{"type", "S3"},
                           {"account_details", QJsonObject{{"provider", "S3"},
                                                           {"access_key", "test:tester"},
                                                           {"secret_key", password},
                                                           {"end_point", "http://" + host},
                                                           {"host", host}}}};
    }

    // Starts the jail's daemon in the server's namespace and waits until its
    // command API answers.
    void startDaemon()
    {
        _node = std::make_unique<Node>(_jail);
        _node->daemon.joinNamespaceOf(_server.pid());
        ASSERT_TRUE(_node->startUp()) << _node->log().toStdString();
        ASSERT_TRUE(GeneratedTrees::pollFor([&] { return api("GET", "/").status == 200; }, 60000))
            << _node->log().toStdString();
    }

    void stopDaemon()
    {
        ASSERT_TRUE(_node);
        DaemonSupport::expectCleanEnd(_node->stop());
        _node.reset();
    }

    // One command API call with curl in the daemon's namespace.
    Answer api(const QByteArray& method, const QString& route, const QByteArray& body = {})
    {
        return apiOn(_apiPort, method, route, body);
    }

    // The same on the daemon whose command API has that port.
    Answer apiOn(quint16 port, const QByteArray& method, const QString& route, const QByteArray& body = {})
    {
        QStringList command{"curl", "-s", "-o", "-", "-w", "\n%{http_code} %{time_total}", "-m", "120",
                            "-u", "admin:" + remoteStoreApiPassword, "-X", QString::fromLatin1(method)};
        if (!body.isEmpty())
            command << "-H" << "Content-Type: application/json" << "--data-binary" << "@-";
        command << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(route);
        const Outcome outcome = _server.run(command, body);
        Answer answer;
        const int end = outcome.out.lastIndexOf('\n');
        if (end < 0)
            return answer;
        const QList<QByteArray> tail = outcome.out.mid(end + 1).split(' ');
        answer.status = tail.value(0).toInt();
        answer.seconds = tail.value(1).toDouble();
        answer.body = outcome.out.left(end);
        return answer;
    }

    void putTemplate(const QJsonObject& storeTemplate)
    {
        const Answer put =
            api("PUT", "/config/store_template/content", QJsonDocument(storeTemplate).toJson(QJsonDocument::Compact));
        ASSERT_EQ(put.status, 200) << put.body.toStdString();
    }

    // Makes a project through the command API; its uuid.
    QString createProject(const QString& name)
    {
        const Answer answer =
            api("POST", "/projects", QJsonDocument(QJsonObject{{"name", name}}).toJson(QJsonDocument::Compact));
        EXPECT_EQ(answer.status, 201) << answer.body.toStdString() << _node->log().right(4000).toStdString();
        return answer.object().value("uuid").toString();
    }

    // Every content store directory in the jail ("store/content" with a
    // "store.json").
    QStringList contentStores() const { return contentStoresOf(_jail); }
    QStringList contentStoresOf(const QString& jail) const
    {
        QStringList found;
        QDirIterator it(jail, {"content"}, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString dir = it.next();
            if (QFileInfo(dir).dir().dirName() == "store" && QFileInfo::exists(dir + "/store.json"))
                found << dir;
        }
        return found;
    }

    QJsonObject storeJson(const QString& contentStore) const
    {
        return QJsonDocument::fromJson(readWhole(contentStore + "/store.json")).object();
    }

    // The one content store that is not among those known before.
    QString onlyNewContentStore(const QStringList& before) const
    {
        QStringList now = contentStores();
        for (const QString& known : before)
            now.removeAll(known);
        EXPECT_EQ(now.size(), 1) << now.join(' ').toStdString();
        return now.value(0);
    }

    // The remote names of a content store: the container's objects, or the
    // bucket's under the store's prefix, without the prefix (the prefix's
    // own folder object, "<prefix>/", shows as "" only when asked for).
    // Null when the listing fails (a Swift container that is not there).
    // The names the remote side holds under the store; nullopt, with a
    // failure naming the listing's error, when the listing fails. The
    // servers share the machine with other tests: a listing that times out
    // inside the server (the proxy's 503) is asked again a few times.
    std::optional<QStringList> remoteNames(const QJsonObject& store, bool withFolder = false)
    {
        QStringList command;
        QString prefix;
        if (isSwift()) {
            command = QStringList{"swift", "-A", _server.env("SWIFT_AIO_AUTH_URL"), "-U", "test:tester", "-K", "testing",
                                  "list", store.value("container").toString()};
        } else {
            prefix = store.value("prefix").toString() + "/";
            command = QStringList{"python3", "-c", remoteStoreListScript, _server.env("SWIFT_AIO_S3_ENDPOINT"),
                                  "test:tester", "testing", _server.env("SWIFT_AIO_S3_REGION"),
                                  store.value("bucket").toString(), prefix};
        }
        Outcome outcome;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0)
                QThread::sleep(2);
            outcome = _server.run(command);
            if (outcome.exitCode == 0)
                break;
        }
        if (outcome.exitCode != 0) {
            ADD_FAILURE() << "listing the remote store failed five times: " << outcome.err.toStdString();
            return std::nullopt;
        }
        QStringList names;
        for (const QString& name : QString::fromUtf8(outcome.out).split('\n', Qt::SkipEmptyParts)) {
            if (isSwift())
                names << name;
            else if (name != prefix || withFolder)
                names << name.mid(prefix.size());
        }
        return names;
    }

    // Whether the container of a Swift store is gone (404).
    bool containerGone(const QJsonObject& store)
    {
        const Outcome outcome =
            _server.run({"swift", "-A", _server.env("SWIFT_AIO_AUTH_URL"), "-U", "test:tester", "-K", "testing",
                         "stat", store.value("container").toString()});
        return outcome.exitCode != 0 && (outcome.err.contains("404") || outcome.err.contains("not found"));
    }

    // A file of size bytes made of gen.py's generated files, in a directory
    // of its own; its path.
    QString generateFile(const QString& name, const QString& size)
    {
        const QString generated = path(name + "-generated");
        QProcess gen;
        gen.start("python3", {GeneratedTrees::dataDirectory() + "/gen.py", "remote-store", generated, size});
        EXPECT_TRUE(gen.waitForFinished(300000));
        EXPECT_EQ(gen.exitCode(), 0) << gen.readAllStandardError().toStdString();
        QStringList files;
        QDirIterator it(generated, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        std::sort(files.begin(), files.end());
        const QString tree = path(name);
        QDir().mkpath(tree);
        QFile out(tree + "/" + name + ".bin");
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        for (const QString& file : files)
            out.write(readWhole(file));
        out.close();
        QDir(generated).removeRecursively();
        return tree;
    }

    // Runs the jail tool in the server's namespace (it reaches the store
    // there); its standard output, or empty with a failure.
    QString tool(const QStringList& arguments)
    {
        const Outcome outcome = _server.run(QStringList{QStringLiteral(PYLVAN_JAIL_TOOL)} + arguments);
        EXPECT_EQ(outcome.exitCode, 0) << arguments.join(' ').toStdString() << "\n" << outcome.err.toStdString();
        return QString::fromUtf8(outcome.out).trimmed();
    }

    QString headOf(const QString& uuid)
    {
        const QJsonArray heads = api("GET", "/projects/" + uuid).object().value("head_versions").toArray();
        return heads.size() == 1 ? heads.first().toString() : QString();
    }

    // Two daemons: A (the jail above, its project's content kept locally)
    // and B (a jail of its own, its content store on the server through
    // the gate). B is invited by an invitation planted into its jail, and
    // each names the other as its test peer. Returns the project's uuid
    // once B took the invitation; both run then.
    QString startPairAndAccept(const QString& tree)
    {
        _jailB = path("jail-b");
        _apiPortB = _server.freePort();
        EXPECT_NE(_apiPortB, 0);
        DaemonSupport::configureJail(_jailB, {{"CommandServer/Enabled", true},
                                              {"CommandServer/password", remoteStoreApiPassword},
                                              {"CommandServer/Port", _apiPortB},
                                              {"Peer/BroadCaster", false}});
        startDaemon();
        if (HasFailure())
            return QString();
        const QString uuid = createProject("pair");
        startNode(_nodeB, _jailB, _apiPortB, {});
        if (HasFailure())
            return QString();
        const Answer put = apiOn(_apiPortB, "PUT", "/config/store_template/content",
                                 QJsonDocument(storeTemplate()).toJson(QJsonDocument::Compact));
        EXPECT_EQ(put.status, 200) << put.body.toStdString();
        _keyA = _node->key();
        _keyB = _nodeB->key();
        EXPECT_TRUE(_nodeB->learn(*_node));
        EXPECT_TRUE(_node->learn(*_nodeB));
        stopDaemon();
        DaemonSupport::expectCleanEnd(_nodeB->stop());
        _nodeB.reset();
        if (HasFailure())
            return QString();

        EXPECT_FALSE(tool({"commit", _jail, uuid, tree}).isEmpty());
        EXPECT_EQ(tool({"invite", _jail, uuid, _keyB, "Participant", _jailB}).size(), 43);
        startNode(_node, _jail, _apiPort, {{"PYLVAN_TEST_PEERS", _keyB}});
        startB();
        if (HasFailure())
            return QString();
        EXPECT_TRUE(GeneratedTrees::pollFor([&] { return stateOnB(uuid) == "Idle"; }, 120000))
            << _nodeB->log().right(20000).toStdString();
        const Answer accepted = apiOn(_apiPortB, "PUT", "/projects/" + uuid + "/state", R"({"state": "accept"})");
        EXPECT_EQ(accepted.status, 204) << accepted.body.toStdString();
        return uuid;
    }

    void startB() { startNode(_nodeB, _jailB, _apiPortB, {{"PYLVAN_TEST_PEERS", _keyA}}); }

    void startNode(std::unique_ptr<Node>& node, const QString& jail, quint16 port,
                   const QMap<QString, QString>& environment)
    {
        node = std::make_unique<Node>(jail);
        for (auto it = environment.begin(); it != environment.end(); ++it)
            node->daemon.setEnvironment(it.key(), it.value());
        node->daemon.joinNamespaceOf(_server.pid());
        ASSERT_TRUE(node->startUp(120000)) << node->log().toStdString();
        ASSERT_TRUE(GeneratedTrees::pollFor([&] { return apiOn(port, "GET", "/").status == 200; }, 60000))
            << node->log().toStdString();
    }

    QString stateOnB(const QString& uuid)
    {
        return apiOn(_apiPortB, "GET", "/projects/" + uuid + "/state").object().value("state").toString();
    }

    // B holds A's head with nothing left to download. (A's head is not the
    // commit's version: the invitation's access list is a version of its own.)
    bool convergedOnB(const QString& uuid)
    {
        const QString headA = headOf(uuid);
        const QJsonArray heads = apiOn(_apiPortB, "GET", "/projects/" + uuid).object().value("head_versions").toArray();
        if (headA.isEmpty() || heads.size() != 1 || heads.first().toString() != headA || stateOnB(uuid) != "Active")
            return false;
        return apiOn(_apiPortB, "GET", "/projects/" + uuid + "/downloads")
            .object()
            .value("downloads")
            .toArray()
            .isEmpty();
    }

    // A tree of gen.py's files of about that size; its path.
    QString generateTree(const QString& name, const QString& size)
    {
        const QString tree = path(name);
        QProcess gen;
        gen.start("python3", {GeneratedTrees::dataDirectory() + "/gen.py", "remote-store", tree, size});
        EXPECT_TRUE(gen.waitForFinished(300000));
        EXPECT_EQ(gen.exitCode(), 0) << gen.readAllStandardError().toStdString();
        return tree;
    }

    // B's export of the project's head equals the tree (B stopped).
    void expectExportOnB(const QString& uuid, const QString& tree, const QString& name)
    {
        const QString out = path(name);
        const Outcome exported = _server.run({QStringLiteral(PYLVAN_JAIL_TOOL), "export", _jailB, uuid, out});
        EXPECT_EQ(exported.exitCode, 0) << exported.err.toStdString();
        QProcess diff;
        diff.start("diff", {"-r", "-q", tree, out});
        EXPECT_TRUE(diff.waitForFinished(120000));
        EXPECT_EQ(diff.exitCode(), 0) << diff.readAllStandardOutput().toStdString();
    }

    // Removes objects of B's content store remotely: every object (and with
    // container, the Swift container or the S3 bucket itself).
    void deleteRemotely(const QJsonObject& store, bool container)
    {
        if (isSwift()) {
            const QString name = store.value("container").toString();
            QStringList command{"swift", "-A", _server.env("SWIFT_AIO_AUTH_URL"), "-U", "test:tester", "-K",
                                "testing", "delete", name};
            if (!container) {
                const auto names = remoteNames(store);
                ASSERT_TRUE(names.has_value());
                ASSERT_FALSE(names->isEmpty());
                command << *names;
            }
            const Outcome outcome = _server.run(command);
            ASSERT_EQ(outcome.exitCode, 0) << outcome.err.toStdString();
            return;
        }
        const Outcome outcome = _server.run({"python3", "-c", remoteStoreDeleteScript, _server.env("SWIFT_AIO_S3_ENDPOINT"),
                                             "test:tester", "testing", _server.env("SWIFT_AIO_S3_REGION"),
                                             store.value("bucket").toString(), store.value("prefix").toString() + "/",
                                             container ? "bucket" : "objects"});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err.toStdString();
    }

    // Stops the Swift object server: the proxy answers object requests with
    // 503 from then on (the container and account servers still answer).
    void stopObjectServer()
    {
        const QList<QByteArray> fields = readWhole(_server.dir() + "/aio/run/object-server.pid").trimmed().split(' ');
        const qint64 pid = fields.value(0).toLongLong();
        ASSERT_GT(pid, 0);
        ::kill(pid_t(pid), SIGKILL);
        _objectServerStopped = true;
    }

    QTemporaryDir _dir;
    inline static std::unique_ptr<ObjectStoreNamespace> _sharedServer;
    inline static std::unique_ptr<QTemporaryDir> _sharedServerDirectory;
    inline static int _serverStarts = 0;
    ObjectStoreNamespace& _server = sharedServer();
    bool _objectServerStopped = false;
    QString _jail;
    quint16 _apiPort = 0;
    std::unique_ptr<Node> _node;
    QString _jailB;
    quint16 _apiPortB = 0;
    std::unique_ptr<Node> _nodeB;
    QString _keyA;
    QString _keyB;
};

bool lowerCaseHex(const QString& name)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    return hex.match(name).hasMatch();
}

// B's check of its content store at start asks a remote store for many
// files at once and holds nothing up meanwhile: with every object HEAD
// taking a second at the gate (a check by one HEAD per file would take five
// minutes here), a one-file change that A committed while both were down
// reaches B, and B holds A's new head with nothing left to download, within
// a minute and a half of A's start.
TEST_P(DaemonRemoteStoreTest, ANewHeadIsTakenWhileTheCheckOfManyFilesRuns)
{
    const int directories = 10;
    const int filesPerDirectory = 30;
    const QString tree = path("many");
    for (int d = 0; d < directories; ++d) {
        const QString directory = tree + QStringLiteral("/d%1").arg(d);
        ASSERT_TRUE(QDir().mkpath(directory));
        for (int f = 0; f < filesPerDirectory; ++f) {
            QFile file(directory + QStringLiteral("/f%1.txt").arg(f));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("file %1 of directory %2\n").arg(f).arg(d).toUtf8().repeated(8));
        }
    }
    const QString uuid = startPairAndAccept(tree);
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return convergedOnB(uuid); }, 300000))
        << _nodeB->log().right(20000).toStdString();
    DaemonSupport::expectCleanEnd(_nodeB->stop());
    _nodeB.reset();
    stopDaemon();

    // A's change, made while both are down.
    {
        QFile changed(tree + "/d0/f0.txt");
        ASSERT_TRUE(changed.open(QIODevice::WriteOnly | QIODevice::Append));
        changed.write("changed\n");
    }
    ASSERT_FALSE(tool({"commit", _jail, uuid, tree}).isEmpty());
    _server.slowHeads(1);
    ASSERT_NO_FATAL_FAILURE(startB());
    ASSERT_NO_FATAL_FAILURE(startNode(_node, _jail, _apiPort, {{"PYLVAN_TEST_PEERS", _keyB}}));
    QElapsedTimer sinceStart;
    sinceStart.start();
    const bool converged = GeneratedTrees::pollFor([&] { return convergedOnB(uuid); }, 90000);
    const qint64 waited = sinceStart.elapsed();
    _server.slowHeads(0);
    RecordProperty("converged_ms", QString::number(waited).toStdString());
    EXPECT_TRUE(converged) << "after " << waited << " ms\n" << _nodeB->log().right(20000).toStdString();
    DaemonSupport::expectCleanEnd(_nodeB->stop());
    _nodeB.reset();
    if (converged)
        expectExportOnB(uuid, tree, "b-export");
}

TEST_P(DaemonRemoteStoreTest, TheTemplateIsKeptAndANewProjectStoreHoldsOnlyItsConfiguration)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const QJsonObject storeTemplate = this->storeTemplate();
    ASSERT_NO_FATAL_FAILURE(putTemplate(storeTemplate));
    const Answer got = api("GET", "/config/store_template/content");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.object(), storeTemplate) << got.body.toStdString();

    ASSERT_NO_FATAL_FAILURE(stopDaemon());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const Answer kept = api("GET", "/config/store_template/content");
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.object(), storeTemplate) << kept.body.toStdString();

    const QStringList before = contentStores();
    const QString uuid = createProject("remote");
    ASSERT_EQ(uuid.size(), 22);
    const QString store = onlyNewContentStore(before);
    ASSERT_FALSE(store.isEmpty());
    EXPECT_EQ(QDir(store).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"store.json"});
    const QJsonObject json = storeJson(store);
    EXPECT_EQ(json.value("type").toString(), isSwift() ? "Swift" : "S3");
    // It holds the password: its owner alone may read it.
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(store + "/store.json").constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (!isSwift()) {
        EXPECT_EQ(json.value("prefix").toString(), uuid);
    }
    // The remote side exists and is empty.
    const auto names = remoteNames(json);
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(names->isEmpty()) << names->join(' ').toStdString();
    EXPECT_EQ(api("GET", "/projects/" + uuid + "/state").object().value("state").toString(), "Active");
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
}

TEST_P(DaemonRemoteStoreTest, ACommittedFileComesBackWholeAfterARestartAndAKill)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(putTemplate(storeTemplate()));
    const QStringList before = contentStores();
    const QString uuid = createProject("remote");
    ASSERT_EQ(uuid.size(), 22);
    const QString store = onlyNewContentStore(before);
    ASSERT_NO_FATAL_FAILURE(stopDaemon());

    const QString tree = generateFile("file", "20M");
    ASSERT_FALSE(HasFailure());
    const QByteArray file = readWhole(tree + "/file.bin");
    ASSERT_EQ(file.size(), 20 * 1024 * 1024);
    const QString head = tool({"commit", _jail, uuid, tree});
    ASSERT_FALSE(head.isEmpty());

    // The restarted daemon takes the committed version as its head; killed
    // while idle, it comes back with the same.
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return headOf(uuid) == head; }, 60000))
        << head.toStdString() << " " << api("GET", "/projects/" + uuid).body.toStdString();
    _node->daemon.kill(SIGKILL);
    const TestSupport::ChildResult killed = _node->daemon.wait(30000);
    EXPECT_TRUE(killed.signaled && killed.signal == SIGKILL);
    _node.reset();
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return headOf(uuid) == head; }, 60000))
        << head.toStdString() << " " << api("GET", "/projects/" + uuid).body.toStdString();
    EXPECT_EQ(api("GET", "/projects/" + uuid + "/state").object().value("state").toString(), "Active");
    ASSERT_NO_FATAL_FAILURE(stopDaemon());

    const QString out = path("out");
    EXPECT_EQ(tool({"export", _jail, uuid, out}), "");
    EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"file.bin"});
    const QByteArray exported = readWhole(out + "/file.bin");
    EXPECT_EQ(exported.size(), file.size());
    EXPECT_TRUE(exported == file) << "the exported file differs";

    // The remote side holds the content under lower-case hex names only.
    const auto names = remoteNames(storeJson(store));
    ASSERT_TRUE(names.has_value());
    EXPECT_GT(names->size(), 1);
    for (const QString& name : *names)
        EXPECT_TRUE(lowerCaseHex(name)) << name.toStdString();
}

TEST_P(DaemonRemoteStoreTest, LeavingDestroysTheRemoteStoreWhileTheCommandApiAnswers)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(putTemplate(storeTemplate()));
    const QStringList none = contentStores();
    const QString leaving = createProject("remote");
    ASSERT_EQ(leaving.size(), 22);
    const QString leavingStore = onlyNewContentStore(none);
    const QString staying = createProject("other");
    ASSERT_EQ(staying.size(), 22);
    const QString stayingStore = onlyNewContentStore({leavingStore});
    const QJsonObject leavingJson = storeJson(leavingStore);
    const QJsonObject stayingJson = storeJson(stayingStore);
    ASSERT_NO_FATAL_FAILURE(stopDaemon());

    const QString tree = generateFile("file", "4M");
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(tool({"commit", _jail, leaving, tree}).isEmpty());
    ASSERT_FALSE(tool({"commit", _jail, staying, tree}).isEmpty());
    const auto stayingNames = remoteNames(stayingJson);
    ASSERT_TRUE(stayingNames.has_value());
    const auto leavingNames = remoteNames(leavingJson);
    ASSERT_TRUE(leavingNames.has_value());
    ASSERT_GT(stayingNames->size(), 1);
    ASSERT_GT(leavingNames->size(), 1);

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // Every deletion waits at the gate until the test opens it: the store
    // cleaner's thread blocks on the remote deletion meanwhile.
    _server.hold(true);
    const Answer left = api("PUT", "/projects/" + leaving + "/state", R"({"state": "leave"})");
    EXPECT_EQ(left.status, 204) << left.body.toStdString();
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return _server.gateLog().contains("HELD"); }, 120000))
        << _server.gateLog().toStdString() << _node->log().toStdString();

    // The command API answers while the deletion is held: each try within a
    // second at best (the best of three, for a loaded machine).
    double best = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Answer summary = api("GET", "/");
        EXPECT_EQ(summary.status, 200) << summary.body.toStdString();
        best = std::min(best, summary.seconds);
    }
    EXPECT_LT(best, 1.0);
    const Answer listing = api("GET", "/projects");
    EXPECT_EQ(listing.status, 200);
    EXPECT_TRUE(_server.gateLog().contains("HELD")) << "the deletion was not held";
    _server.hold(false);

    if (isSwift()) {
        EXPECT_TRUE(GeneratedTrees::pollFor([&] { return containerGone(leavingJson); }, 240000))
            << _node->log().toStdString();
    } else {
        EXPECT_TRUE(GeneratedTrees::pollFor(
            [&] {
                const auto names = remoteNames(leavingJson, true);
                return names.has_value() && names->isEmpty();
            },
            240000))
            << _node->log().toStdString();
    }
    // The cleaner's directory is emptied once the store is gone.
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            return QDir(_jail + "/storeCleaner")
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty();
        },
        60000))
        << QDir(_jail + "/storeCleaner").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
    // The other project keeps every object.
    const auto stayingAfter = remoteNames(stayingJson);
    ASSERT_TRUE(stayingAfter.has_value());
    EXPECT_EQ(*stayingAfter, *stayingNames);
    EXPECT_EQ(api("GET", "/projects/" + staying + "/state").object().value("state").toString(), "Active");
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
}

TEST_P(DaemonRemoteStoreTest, RefusedCredentialsFailProjectCreationAndLeaveNothing)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(putTemplate(storeTemplate(false, QStringLiteral("not the password"))));
    const QStringList projectsBefore = QDir(_jail + "/projects").entryList(QDir::Dirs | QDir::NoDotAndDotDot);

    const Answer refused =
        api("POST", "/projects", QJsonDocument(QJsonObject{{"name", "remote"}}).toJson(QJsonDocument::Compact));
    EXPECT_EQ(refused.status, 500) << refused.body.toStdString();
    // The answer names the failed creation; the store's own message is in
    // the failure's frames, which the event log keeps.
    EXPECT_EQ(refused.object().value("title").toString(),
              "Could not construct ProjectDescriptor: Failed to create store.")
        << refused.body.toStdString();
    const QString events = QString::fromUtf8(api("GET", "/eventlog").body);
    EXPECT_TRUE(events.contains("Could not create project in ProjectRouter")) << events.toStdString();
    if (isSwift()) {
        EXPECT_TRUE(events.contains("Could not authenticate, Swift server error: ")) << events.toStdString();
    } else {
        EXPECT_TRUE(events.contains("SignatureDoesNotMatch") || events.contains("403") ||
                    events.contains("Forbidden"))
            << events.toStdString();
    }

    EXPECT_EQ(QDir(_jail + "/projects").entryList(QDir::Dirs | QDir::NoDotAndDotDot), projectsBefore);
    EXPECT_TRUE(contentStores().isEmpty()) << contentStores().join(' ').toStdString();
    const Answer listing = api("GET", "/projects");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(listing.body).array(), QJsonArray()) << listing.body.toStdString();
    EXPECT_EQ(api("GET", "/").status, 200);
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
}

// B's object server stops while B joins: B's writes are answered 503, and
// both its log and the Error event of the failed download say so.
TEST_P(DaemonRemoteStoreTest, AStoppedObjectServerIsNamedByItsStatusInTheLogAndTheErrorEvent)
{
    const QString tree = generateTree("tree", "48M");
    ASSERT_FALSE(HasFailure());
    const QString uuid = startPairAndAccept(tree);
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    // Stopped once B's store exists (its making needs the object server for
    // S3's prefix folder), while the join's chunks are on their way.
    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return !contentStoresOf(_jailB).isEmpty(); }, 120000))
        << _nodeB->log().right(20000).toStdString();
    ASSERT_NO_FATAL_FAILURE(stopObjectServer());

    // The S3 API names a 503 "ServiceUnavailable".
    const auto names503 = [&](const QByteArray& text) {
        return text.contains("503") || (!isSwift() && text.contains("ServiceUnavailable"));
    };
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return names503(_nodeB->log()); }, 180000))
        << _nodeB->log().right(20000).toStdString();
    QByteArray events;
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            events = apiOn(_apiPortB, "GET", "/eventlog").body;
            return events.contains("Download failed") && names503(events);
        },
        180000))
        << events.toStdString() << "\n" << _nodeB->log().right(20000).toStdString();
    EXPECT_FALSE(convergedOnB(uuid));

    // B ends on SIGTERM by itself, and soon, though its writes still fail.
    QElapsedTimer ending;
    ending.start();
    const TestSupport::ChildResult end = _nodeB->stop();
    const qint64 endingMs = ending.elapsed();
    DaemonSupport::expectCleanEnd(end);
    EXPECT_LT(endingMs, 15000) << end.err.right(20000).toStdString();
}

// B's container (or bucket) goes while B is stopped: at its start the project
// fails to load with an Error event and a log line that name the store and
// the status, and the project is not shown, let alone as complete.
TEST_P(DaemonRemoteStoreTest, AContainerDeletedUnderAConvergedDeviceIsAnErrorAtItsStart)
{
    const QString tree = generateTree("tree", "4M");
    ASSERT_FALSE(HasFailure());
    const QString uuid = startPairAndAccept(tree);
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return convergedOnB(uuid); }, 300000))
        << _nodeB->log().right(20000).toStdString();
    const QStringList stores = contentStoresOf(_jailB);
    ASSERT_EQ(stores.size(), 1);
    const QJsonObject store = storeJson(stores.first());
    DaemonSupport::expectCleanEnd(_nodeB->stop());
    _nodeB.reset();
    ASSERT_NO_FATAL_FAILURE(deleteRemotely(store, true));

    ASSERT_NO_FATAL_FAILURE(startB());
    const QString name = isSwift() ? store.value("container").toString() : store.value("bucket").toString();
    QByteArray events;
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            events = apiOn(_apiPortB, "GET", "/eventlog").body;
            return events.contains(name.toUtf8()) && events.contains("404");
        },
        120000))
        << events.toStdString() << "\n" << _nodeB->log().right(20000).toStdString();
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            const QByteArray log = _nodeB->log();
            return log.contains("Failed to load project.") && log.contains(name.toUtf8()) && log.contains("404");
        },
        60000))
        << _nodeB->log().right(20000).toStdString();
    // Not shown complete: the project is not listed at all.
    const Answer project = apiOn(_apiPortB, "GET", "/projects/" + uuid);
    EXPECT_EQ(project.status, 404) << project.body.toStdString();
    EXPECT_FALSE(apiOn(_apiPortB, "GET", "/projects").body.contains(uuid.toUtf8()));
}

// Every object of B's store goes while B is stopped: at its next start B's
// check of its head finds the content missing in the store itself and
// fetches it again from A; B's export equals the tree.
TEST_P(DaemonRemoteStoreTest, ObjectsDeletedUnderAConvergedDeviceAreFetchedAgainAfterARestart)
{
    const QString tree = generateTree("tree", "4M");
    ASSERT_FALSE(HasFailure());
    const QString uuid = startPairAndAccept(tree);
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return convergedOnB(uuid); }, 300000))
        << _nodeB->log().right(20000).toStdString();
    const QStringList stores = contentStoresOf(_jailB);
    ASSERT_EQ(stores.size(), 1);
    const QJsonObject store = storeJson(stores.first());
    const auto before = remoteNames(store);
    ASSERT_TRUE(before.has_value());
    ASSERT_GT(before->size(), 1);
    DaemonSupport::expectCleanEnd(_nodeB->stop());
    _nodeB.reset();
    ASSERT_NO_FATAL_FAILURE(deleteRemotely(store, false));
    const auto emptied = remoteNames(store);
    ASSERT_TRUE(emptied.has_value());
    ASSERT_TRUE(emptied->isEmpty()) << emptied->join(' ').toStdString();

    ASSERT_NO_FATAL_FAILURE(startB());
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            const auto now = remoteNames(store);
            return now.has_value() && QSet<QString>(now->begin(), now->end()) ==
                                          QSet<QString>(before->begin(), before->end());
        },
        300000))
        << _nodeB->log().right(20000).toStdString();
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return convergedOnB(uuid); }, 120000))
        << _nodeB->log().right(20000).toStdString();
    DaemonSupport::expectCleanEnd(_nodeB->stop());
    _nodeB.reset();
    expectExportOnB(uuid, tree, "b-export");
}

// A commit by the jail tool that fails after it stored content: failing at
// a link that sorts after the files, it deletes what it stored, and the
// store holds what it held before; with the object server stopped while it
// stores a tree, the deletions fail too, and its error counts the objects
// it left (those the store gained) and names exactly them in a file.
TEST_P(DaemonRemoteStoreTest, AFailedCommitDeletesWhatItStoredOrNamesWhatItLeft)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(putTemplate(storeTemplate()));
    const QStringList stores = contentStores();
    const QString uuid = createProject("remote");
    ASSERT_EQ(uuid.size(), 22);
    const QJsonObject store = storeJson(onlyNewContentStore(stores));
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
    const auto before = remoteNames(store);
    ASSERT_TRUE(before.has_value());
    const QSet<QString> held(before->begin(), before->end());
    const QString storeName = isSwift() ? "the Swift container " + store.value("container").toString()
                                        : "the S3 bucket " + store.value("bucket").toString();

    const QString linked = generateTree("linked", "4M");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(QFile::link("/", linked + "/zz-link"));
    const Outcome failed = _server.run({QStringLiteral(PYLVAN_JAIL_TOOL), "commit", _jail, uuid, linked});
    const QString said = QString::fromUtf8(failed.err);
    EXPECT_EQ(failed.exitCode, 1) << said.toStdString();
    EXPECT_TRUE(said.contains(linked + "/zz-link is a symbolic link")) << said.toStdString();
    static const QRegularExpression deleted(
        QStringLiteral("The (\\d+) objects the commit had stored in (.+) are deleted again"));
    const QRegularExpressionMatch deletion = deleted.match(said);
    ASSERT_TRUE(deletion.hasMatch()) << said.toStdString();
    EXPECT_GT(deletion.captured(1).toInt(), 0);
    EXPECT_TRUE(deletion.captured(2).startsWith(storeName)) << said.toStdString();
    const auto cleaned = remoteNames(store);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(QSet<QString>(cleaned->begin(), cleaned->end()), held);

    const QString tree = generateTree("tree", "96M");
    ASSERT_FALSE(HasFailure());
    QFuture<Outcome> committing = QtConcurrent::run([this, tree, uuid] {
        return _server.run({QStringLiteral(PYLVAN_JAIL_TOOL), "commit", _jail, uuid, tree}, {}, 600000);
    });
    // Stopped once the commit has stored a few objects.
    const bool storing = GeneratedTrees::pollFor(
        [&] {
            const auto now = remoteNames(store);
            return committing.isFinished() || (now.has_value() && now->size() > held.size() + 10);
        },
        240000);
    stopObjectServer();
    const Outcome commit = committing.result();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(storing);
    const QString err = QString::fromUtf8(commit.err);
    ASSERT_EQ(commit.exitCode, 1) << err.toStdString();

    const auto after = remoteNames(store);
    ASSERT_TRUE(after.has_value());
    QSet<QString> left(after->begin(), after->end());
    left.subtract(held);
    ASSERT_FALSE(left.isEmpty());
    static const QRegularExpression leftBehind(QStringLiteral(
        "The commit left (\\d+) objects in (.+) that no version uses and could not delete them \\((.+)\\); "
        "their names are in (\\S+), one a line"));
    const QRegularExpressionMatch match = leftBehind.match(err);
    ASSERT_TRUE(match.hasMatch()) << err.toStdString();
    EXPECT_EQ(match.captured(1).toInt(), left.size()) << err.toStdString();
    EXPECT_TRUE(match.captured(2).startsWith(storeName)) << err.toStdString();
    const QString names = match.captured(4);
    const QStringList listed = QString::fromLatin1(readWhole(names)).split('\n', Qt::SkipEmptyParts);
    QFile::remove(names);
    EXPECT_EQ(QSet<QString>(listed.begin(), listed.end()), left);
}

// A forwarding proxy whose listings lag behind the writes, as a Swift
// container's listing does while its updates are still on their way: while
// the file "lag" exists in its directory, a listing (a GET of a Swift
// container or of an S3 bucket) leaves out the object names written in it,
// one a line (as remoteNames() gives them), and the first object PUT that
// passes through removes "lag", after which listings show everything. It
// forwards to the port given, the Host header unchanged.
const char* const laggingListingScript = R"PY(
import http.client, http.server, os, re, sys
directory, upstream_port = sys.argv[1], int(sys.argv[2])
lag = os.path.join(directory, 'lag')

def note(line):
    with open(os.path.join(directory, 'lag.log'), 'a') as f:
        f.write(line + '\n')

def lagging(names, data):
    if data.lstrip().startswith(b'<'):
        def keep(m):
            key = re.search(rb'<Key>([^<]*)</Key>', m.group(0))
            return b'' if key and key.group(1).decode().rsplit('/', 1)[-1] in names else m.group(0)
        return re.sub(rb'<Contents>.*?</Contents>', keep, data, flags=re.S)
    return b''.join(line for line in data.splitlines(True) if line.strip().decode() not in names)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def forward(self):
        length = int(self.headers.get('Content-Length', '0') or '0')
        body = self.rfile.read(length) if length > 0 else b''
        path = self.path.split('?', 1)[0]
        last = path.rstrip('/').rsplit('/', 1)[-1]
        if self.command == 'PUT' and re.fullmatch('[0-9a-f]{40,}', last) and os.path.exists(lag):
            os.remove(lag)
            note('CAUGHT UP at PUT %s' % last)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ('connection', 'transfer-encoding', 'content-length', 'expect')}
        if body or self.command in ('PUT', 'POST'):
            headers['Content-Length'] = str(len(body))
        connection = http.client.HTTPConnection('127.0.0.1', upstream_port, timeout=120)
        connection.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for k, v in headers.items():
            connection.putheader(k, v)
        connection.endheaders(body if body else None)
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        listing = self.command == 'GET' and (path.count('/') == 3 and path.startswith('/v1/') or
                                             'list-type' in self.path)
        if listing and reply.status == 200 and os.path.exists(lag):
            with open(lag) as f:
                names = set(line.strip() for line in f if line.strip())
            shown = lagging(names, data)
            if shown != data:
                note('LAGGED %s' % self.path)
            data = shown
        self.send_response_only(reply.status, reply.reason)
        for k, v in reply.getheaders():
            if k.lower() not in ('connection', 'transfer-encoding', 'keep-alive', 'content-length'):
                self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if self.command != 'HEAD' and data:
            self.wfile.write(data)
    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
with open(os.path.join(directory, 'lag.port.tmp'), 'w') as f:
    f.write('%d\n' % server.server_address[1])
os.rename(os.path.join(directory, 'lag.port.tmp'), os.path.join(directory, 'lag.port'))
server.serve_forever()
)PY";

// A commit by the jail tool that fails right after objects were stored (a
// first commit's, which its version uses), through a store whose listing
// does not show them yet when the tool starts and shows them by the time
// the commit has failed: the failed commit deletes only the objects its own
// writes created (a new file's), never those stored before it, even where
// it writes the same content again; the head still exports whole.
TEST_P(DaemonRemoteStoreTest, AFailedCommitDeletesOnlyWhatItCreatedThoughTheListingLags)
{
    const QString proxyDir = path("lagging");
    ASSERT_TRUE(QDir().mkpath(proxyDir));
    const Outcome proxy = _server.run(
        {"sh", "-c", "python3 -c \"$1\" \"$2\" \"$3\" > \"$2/lag.out\" 2>&1 & echo $! > \"$2/lag.pid\"", "sh",
         laggingListingScript, proxyDir, QString::number(_server.gatePort)});
    ASSERT_EQ(proxy.exitCode, 0) << proxy.err.toStdString();
    // Stops the proxy when the case ends, however it ends.
    const std::shared_ptr<void> stopProxy(nullptr, [proxyDir](void*) {
        const qint64 pid = readWhole(proxyDir + "/lag.pid").trimmed().toLongLong();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    });
    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return QFileInfo::exists(proxyDir + "/lag.port"); }, 60000))
        << readWhole(proxyDir + "/lag.out").toStdString();
    const QString proxyPort = QString::fromLatin1(readWhole(proxyDir + "/lag.port").trimmed());
    const QString gateHost = QStringLiteral("127.0.0.1:%1").arg(_server.gatePort);
    const QByteArray throughProxy = QString::fromUtf8(QJsonDocument(storeTemplate()).toJson(QJsonDocument::Compact))
                                        .replace(gateHost, "127.0.0.1:" + proxyPort)
                                        .toUtf8();

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(putTemplate(QJsonDocument::fromJson(throughProxy).object()));
    const QStringList stores = contentStores();
    const QString uuid = createProject("lagging");
    ASSERT_EQ(uuid.size(), 22);
    const QJsonObject store = storeJson(onlyNewContentStore(stores));
    ASSERT_NO_FATAL_FAILURE(stopDaemon());

    const QString first = generateFile("lag-first", "2M");
    const QString fresh = generateFile("lag-new", "4M");
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(tool({"commit", _jail, uuid, first}).isEmpty());
    const auto stored = remoteNames(store);
    ASSERT_TRUE(stored.has_value());
    ASSERT_FALSE(stored->isEmpty());

    // The failing tree: the first commit's file again (its objects are in
    // the store but not in its listing), a new file, and a link that fails
    // the commit after both were stored.
    const QString failing = path("lag-failing");
    ASSERT_TRUE(QDir().mkpath(failing));
    ASSERT_TRUE(QFile::copy(first + "/lag-first.bin", failing + "/a.bin"));
    ASSERT_TRUE(QFile::copy(fresh + "/lag-new.bin", failing + "/b.bin"));
    ASSERT_TRUE(QFile::link("/", failing + "/zz-link"));
    QFile lag(proxyDir + "/lag");
    ASSERT_TRUE(lag.open(QIODevice::WriteOnly));
    lag.write(stored->join('\n').toUtf8() + '\n');
    lag.close();

    const Outcome failed = _server.run({QStringLiteral(PYLVAN_JAIL_TOOL), "commit", _jail, uuid, failing});
    const QString said = QString::fromUtf8(failed.err);
    EXPECT_EQ(failed.exitCode, 1) << said.toStdString();
    EXPECT_TRUE(said.contains(failing + "/zz-link is a symbolic link")) << said.toStdString();
    static const QRegularExpression deleted(QStringLiteral("The (\\d+) objects the commit had stored in .+ are "
                                                           "deleted again"));
    const QRegularExpressionMatch deletion = deleted.match(said);
    EXPECT_TRUE(deletion.hasMatch()) << said.toStdString();
    EXPECT_FALSE(QFileInfo::exists(proxyDir + "/lag")) << "the commit stored nothing new";

    const auto after = remoteNames(store);
    ASSERT_TRUE(after.has_value());
    const QSet<QString> held(stored->begin(), stored->end());
    QSet<QString> missing = held;
    missing.subtract(QSet<QString>(after->begin(), after->end()));
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " of the " << held.size()
                                   << " objects stored before the failed commit are gone: "
                                   << said.toStdString() << "\n"
                                   << readWhole(proxyDir + "/lag.log").toStdString();
    EXPECT_EQ(QSet<QString>(after->begin(), after->end()), held);

    const QString out = path("lag-export");
    EXPECT_EQ(tool({"export", _jail, uuid, out}), "");
    EXPECT_EQ(readWhole(out + "/lag-first.bin"), readWhole(first + "/lag-first.bin"));
}

INSTANTIATE_TEST_SUITE_P(Store, DaemonRemoteStoreTest, ::testing::Values(Backend::Swift, Backend::S3),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Swift ? std::string("Swift") : std::string("S3");
                         });

} // namespace

} // namespace DaemonRemoteStoreTestLocal
