// docs/settings.md names every settings key the daemon reads. The keys come
// from two places: the application object, built and started in this
// process on settings that record every key asked for (with the optional
// local servers and the simulated network switched on, so that the keys
// behind them, some built from pieces, are read too), and a scan of the sources of Pylvan/ and Wemba/ for the literal keys
// of settings calls, which also finds the keys read only later or on rarer
// paths. Either kind missing from the document fails the test.
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

namespace SettingsDocTestLocal {

namespace {

const QString settingsDocPath = QStringLiteral(PYLVAN_SOURCE_DIR "/docs/settings.md");

// The keys read so far; shared, since the settings go with the application
// object.
struct KeysRead {
    QMutex mutex;
    QSet<QString> keys;
};

// Settings in memory that remember every key read or asked about.
class RecordingSettings : public Settings {
public:
    RecordingSettings(const QMap<QString, QVariant>& values, std::shared_ptr<KeysRead> read)
        : _values(Settings::fromMap(values)), _read(std::move(read))
    {
    }

    bool contains(const QString& key) const override
    {
        record(key);
        return _values->contains(key);
    }
    QVariant value(const QString& key, const QVariant& defaultValue) const override
    {
        record(key);
        return _values->value(key, defaultValue);
    }
    void setValue(const QString& key, const QVariant& value) override { _values->setValue(key, value); }
    void remove(const QString& key) override { _values->remove(key); }
    QMap<QString, QVariant> toMap() const override { return _values->toMap(); }

private:
    void record(const QString& key) const
    {
        QMutexLocker locker(&_read->mutex);
        _read->keys.insert(key);
    }

    std::unique_ptr<Settings> _values;
    std::shared_ptr<KeysRead> _read;
};

// The keys the document's tables name: rows "| `Section` | `Key` | ...",
// section "General" for a key outside every section.
QSet<QString> documentedKeys(const QString& markdown)
{
    QSet<QString> keys;
    const QRegularExpression row(QStringLiteral(R"re(^\|\s*`([^`]+)`\s*\|\s*`([^`]+)`\s*\|)re"));
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            continue;
        const QString section = match.captured(1);
        keys.insert(section == QLatin1String("General") ? match.captured(2) : section + '/' + match.captured(2));
    }
    return keys;
}

// The literal keys of the settings calls in the sources under the roots: a
// receiver named "...settings" or "...Settings" calling value or contains
// with a literal, the network stack's boolValue and portValue helpers, and
// functions "...Setting()" that return a literal key. Keys built from
// pieces (with "%") are left to the run-time record.
QSet<QString> scannedKeys(const QStringList& roots)
{
    const QList<QRegularExpression> calls{
        QRegularExpression(QStringLiteral(
            R"re([sS]ettings(?:\(\))?\s*(?:\.|->)\s*(?:value|contains)\(\s*(?:QStringLiteral\(\s*)?"([^"]+)")re")),
        QRegularExpression(
            QStringLiteral(R"re((?:boolValue|portValue)\(\s*settings\s*,\s*(?:QStringLiteral\(\s*)?"([^"]+)")re")),
        QRegularExpression(QStringLiteral(R"re(\w+Setting\(\)\s*\{\s*return\s+QStringLiteral\(\s*"([^"]+)")re")),
    };
    QSet<QString> keys;
    for (const QString& root : roots) {
        QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString text = QString::fromUtf8(file.readAll());
            for (const QRegularExpression& call : calls) {
                QRegularExpressionMatchIterator matches = call.globalMatch(text);
                while (matches.hasNext()) {
                    const QString key = matches.next().captured(1);
                    if (!key.contains(QLatin1Char('%')))
                        keys.insert(key);
                }
            }
        }
    }
    return keys;
}

QString missingFrom(const QSet<QString>& keys, const QSet<QString>& documented)
{
    QStringList missing;
    for (const QString& key : keys) {
        if (!documented.contains(key))
            missing << key;
    }
    missing.sort();
    return missing.join(QStringLiteral(", "));
}

QString readDocument()
{
    QFile file(settingsDocPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(SettingsDocTest, TheScanFindsTheKeysOfEachFormOfSettingsCall)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile source(dir.filePath("Sample.cpp"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(R"src(
        bool a = _settings->value(QStringLiteral("Group/Name"), false).toBool();
        bool b = settings.contains("plainKey");
        bool c = boolValue(settings, QStringLiteral("Tcp/Sockets"), true);
        static QString limitSetting() { return QStringLiteral("Syncing/Limit"); }
        QString d = object.value(QStringLiteral("notASetting")).toString();
        QString e = settings.value(QStringLiteral("Loopback/%1%2").arg(x), 0).toString();
    )src");
    source.close();
    EXPECT_EQ(scannedKeys({dir.path()}), (QSet<QString>{"Group/Name", "plainKey", "Tcp/Sockets", "Syncing/Limit"}));
    EXPECT_EQ(documentedKeys("| `CommandServer` | `Port` | integer |\n| `General` | `staging` | boolean |\n"
                             "| Section | Key |\n| `x` | y |\n"),
              (QSet<QString>{"CommandServer/Port", "staging"}));
}

TEST(SettingsDocTest, EveryKeyTheSourcesReadIsDocumented)
{
    const QSet<QString> documented = documentedKeys(readDocument());
    ASSERT_FALSE(documented.isEmpty()) << settingsDocPath.toStdString();
    const QSet<QString> scanned =
        scannedKeys({QStringLiteral(PYLVAN_SOURCE_DIR "/Pylvan"), QStringLiteral(PYLVAN_SOURCE_DIR "/Wemba")});
    // The scan sees the keys of every kind of call at least once.
    for (const char* known : {"CommandServer/password", "Peer/BroadCaster", "Syncing/MaxFileDownloadsPerProject",
                              "customDevicePrivateKeyBase64"})
        EXPECT_TRUE(scanned.contains(QLatin1String(known))) << known;
    const QString missing = missingFrom(scanned, documented);
    EXPECT_TRUE(missing.isEmpty()) << "read in the sources, missing from docs/settings.md: " << missing.toStdString();
}

TEST(SettingsDocTest, EveryKeyTheDaemonReadsAtStartIsDocumented)
{
    Cryptography::init();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Every optional local server on, each on a free port, and the
    // simulated in-process network; the real transports stay off, so that
    // nothing can leave the machine (their keys are all literal, which the
    // scan finds).
    const auto record = std::make_shared<KeysRead>();
    auto settings = std::make_unique<RecordingSettings>(QMap<QString, QVariant>{
        {"Networking/Default", false},
        {"Peer/BroadCaster", false},
        {"Peer/Cache", true},
        {"Peer/Exchanger", true},
        {"Peer/Latency", true},
        {"Loopback/Sockets", true},
        {"CommandServer/Enabled", true},
        {"CommandServer/password", "pw"},
        {"CommandServer/Port", 0},
        {"PrometheusServer/Enabled", true},
        {"PrometheusServer/password", "pw"},
        {"PrometheusServer/Port", 0},
        {"WebShare/Enabled", true},
        {"WebShare/Port", 0},
    }, record);
    {
        Pylvan pylvan(PrivateKey::random(), QDir(dir.path()), std::move(settings), false, "settings-doc", nullptr);
        bool started = false;
        QObject::connect(&pylvan, &Pylvan::started, [&] { started = true; });
        pylvan.start();
        ASSERT_TRUE(pumpUntil([&] { return started; }));
        // A project: the keys its making and loading read.
        pylvan.projectDatabase().createProject(QStringLiteral("plans"), QString(), QString(), std::nullopt,
                                               std::nullopt);
        pumpUntil([] { return false; }, 500);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QSet<QString> read;
    {
        QMutexLocker locker(&record->mutex);
        read = record->keys;
    }
    for (const char* known : {"CommandServer/Port", "Networking/Default", "Loopback/MinLatency", "StoragePolicy/StorageLimit"})
        EXPECT_TRUE(read.contains(QLatin1String(known))) << known;
    const QString missing = missingFrom(read, documentedKeys(readDocument()));
    EXPECT_TRUE(missing.isEmpty()) << "read by the daemon, missing from docs/settings.md: " << missing.toStdString();
}

} // namespace

} // namespace SettingsDocTestLocal
