// Loads store directories whose "store.json" files are the input, through the
// registry of every store type: the top directory (which also holds what a
// Dara store and a Forest store need beside their "store.json") and the three
// children of a partition, "0" (made as a Memory store), "1" (Dara) and "2"
// (MemoryAsync). Parts: the top "store.json", then the children's; a missing
// part leaves the file as its store made it.
//
// Loading may fail with RuntimeException; nothing else may happen. The
// registry's network access manager answers every request with a refused
// connection, so a Swift store's fuzzed auth URL is never contacted, and an
// S3 store's only request (the bucket's HEAD) must go to its end point and
// bucket.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the factories to dir
// and exits.
#include "fuzz/Support/FakeNetworkReply.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/KeyValueFactory.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Serialization/StoreFactory.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <QUrl>

#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace {

struct Stores {
    QString top;
    QList<QString> files;     // the "store.json" files the parts replace
    QList<QByteArray> made;   // their contents as the factories wrote them
    StoreFactory* registry = nullptr;
    FuzzSupport::RecordingNetworkAccessManager* manager = nullptr;
};

Stores& stores()
{
    static Stores* made = [] {
        auto* result = new Stores;
        auto manager = std::make_unique<FuzzSupport::RecordingNetworkAccessManager>();
        result->manager = manager.get();
        result->registry = new StoreFactory(std::move(manager), *QThreadPool::globalInstance(),
                                            QJsonObject{{"type", "Memory"}}, PublicKey(),
                                            std::make_shared<StoragePolicy>(0));
        result->top = QDir(FuzzFiles::scratch()).filePath(QStringLiteral("top"));
        Dara::Store::initialize(result->top);
        const QDir top(result->top);
        result->registry->create(top.filePath(QStringLiteral("0")), QJsonObject{{"type", "Memory"}});
        result->registry->create(top.filePath(QStringLiteral("1")), QJsonObject{{"type", "Dara"}});
        result->registry->create(top.filePath(QStringLiteral("2")), QJsonObject{{"type", "MemoryAsync"}});
        for (const QString& name : {QStringLiteral("."), QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}) {
            const QString file = QDir(top.filePath(name)).filePath(QStringLiteral("store.json"));
            result->files.append(file);
            result->made.append(FuzzFiles::readFile(file));
        }
        return result;
    }();
    return *made;
}

void parseAlone(const QString& file)
{
    try {
        const QJsonObject config = KeyValueFactory::parseConfig(file);
        KeyValueFactory::getStorageLimit(config);
        Store::UUID::fromJson(config);
    } catch (const RuntimeException&) {
    }
}

void load(Stores& made)
{
    AsyncStore* store = nullptr;
    try {
        StoreFactory::getType(made.top);
        KeyValueFactory::LoadResult result = made.registry->load(made.top, nullptr);
        store = std::get<1>(result).release();
        // Partitions finish loading on this thread's event loop, and a
        // Swift store measures its container there.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    } catch (const RuntimeException&) {
    }
    delete store;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The requests of an S3 entry: only the HEAD of its own bucket.
void checkS3Requests(Stores& made)
{
    const QStringList urls = made.manager->urls();
    made.manager->clearUrls();
    const QJsonObject config = QJsonDocument::fromJson(FuzzFiles::readFile(made.files.at(0))).object();
    if (config.value(QStringLiteral("type")).toString().toUpper() != QLatin1String("S3"))
        return;
    // The client reads both as Latin-1.
    const QString expected =
        QUrl(QString::fromLatin1(
                 config.value(QStringLiteral("credentials")).toObject().value(QStringLiteral("end_point")).toString().toLatin1() +
                 '/' + config.value(QStringLiteral("bucket")).toString().toLatin1()),
             QUrl::TolerantMode)
            .toString();
    for (const QString& url : urls)
        FuzzSupport::check(url == expected, "an S3 request outside the store's bucket");
}

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

void writeSeeds(const QString& directory)
{
    Stores& made = stores();
    const QJsonObject partition{{"type", "Partition"},
                                {"childCount", 3},
                                {"children", QJsonArray{QJsonObject{{"type", "Memory"}}, QJsonObject{{"type", "Dara"}},
                                                        QJsonObject{{"type", "MemoryAsync"}}}},
                                {"storageLimit", "1000"},
                                {"uuid", "8f1b36e4a2d3c9b05e7a6f4d1c2b3a90"}};
    const QList<QList<QByteArray>> seeds{
        {made.made.at(0)},
        {json({{"type", "Memory"}, {"storageLimit", "0"}, {"uuid", "0123456789abcdef0123456789abcdef"}})},
        {json({{"type", "MemoryAsync"}, {"storageLimit", "10"}, {"delay", 0}, {"uuid", "00112233445566778899aabbccddeeff"}})},
        {json({{"type", "Forest"}, {"storageLimit", "0"}, {"uuid", "ffeeddccbbaa99887766554433221100"}})},
        {json({{"type", "TestThrow"}})},
        {json({{"type", "Swift"},
               {"container", "q2Zl0Xb1rM0nYt9aK3pW7g"},
               {"credentials", QJsonObject{{"type", "Swift"},
                                           {"AuthURL", "http://127.0.0.1:1/auth/v1.0"},
                                           {"username", "test:tester"},
                                           {"password", "testing"},
                                           {"tennant", ""}}},
               {"key_encoding", "hex"},
               {"storageLimit", "0"},
               {"uuid", "AAECAwQFBgcICQoLDA0ODw"}})},
        {json(partition), made.made.at(1), made.made.at(2), made.made.at(3)},
        {json({{"type", "S3"},
               {"bucket", "abcdefghijklmnopqrstuvwxyz0123456789abcdefg.5hbx2x.invalid"},
               {"prefix", "a?b#c%2F../d"},
               {"credentials", QJsonObject{{"provider", "S3"},
                                           {"access_key", "test:tester"},
                                           {"secret_key", "testing"},
                                           {"end_point", "http://127.0.0.1:1"},
                                           {"host", "127.0.0.1:1"}}},
               {"storageLimit", "0"},
               {"uuid", "AAECAwQFBgcICQoLDA0ODw"}})},
        {json({{"type", "s3"},
               {"bucket", "bucket"},
               {"prefix", "store/one"},
               {"credentials", QJsonObject{{"provider", "wasabi"},
                                           {"access_key", "test:tester"},
                                           {"secret_key", "testing"},
                                           {"end_point", "http://127.0.0.1:1/base"},
                                           {"host", "127.0.0.1:1"}}},
               {"storageLimit", "1000"},
               {"uuid", "AAECAwQFBgcICQoLDA0ODw"}})},
    };
    int seed = 0;
    for (const QList<QByteArray>& parts : seeds)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("store-%1").arg(++seed)), FuzzFiles::join(parts));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzFiles::quietLog();
    if (sodium_init() < 0)
        std::abort();
    new QCoreApplication(*argc, *argv);
    stores();
    if (const char* seeds = std::getenv("PYLVAN_FUZZ_WRITE_SEEDS")) {
        writeSeeds(QString::fromLocal8Bit(seeds));
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Stores& made = stores();
    const QList<QByteArray> parts = FuzzFiles::split(data, size, made.files.size());
    for (int i = 0; i < made.files.size(); ++i)
        FuzzFiles::writeFile(made.files.at(i), i < parts.size() ? parts.at(i) : made.made.at(i));
    parseAlone(made.files.at(0));
    made.manager->clearUrls();
    load(made);
    checkS3Requests(made);
    return 0;
}
