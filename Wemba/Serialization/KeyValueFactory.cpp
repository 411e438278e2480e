/*
 * Holds the steps that store factories share for creating and loading a store directory. Creation
 * first checks the input and the path, then makes the directory and writes "store.json" into it
 * with a fresh uuid. Loading refuses a directory marked for destruction, then parses that file and
 * checks its type and version. Failures are thrown as RuntimeException, and no state is kept
 * between calls.
 */
#include "Wemba/Serialization/KeyValueFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

KeyValueFactory::KeyValueFactory(QObject* parent) : QObject(parent) {}

KeyValueFactory::~KeyValueFactory() = default;

uint64_t KeyValueFactory::getStorageLimit(const QJsonObject& config)
{
    if (!config.contains(QStringLiteral("storageLimit")))
        return 0;
    // The limit has to be a JSON string: "1000" gives 1000, while the bare number 1000 reads as
    // empty text and is refused below.
    const QString text = config.value(QStringLiteral("storageLimit")).toString();
    bool ok = false;
    const qulonglong limit = text.toULongLong(&ok, 10);
    // toULongLong takes a leading minus sign and wraps; an unsigned number has none.
    if (!ok || text.trimmed().startsWith(QLatin1Char('-')))
        throw RuntimeException("storageLimit is invalid: " + text, {}, HERE);
    return limit;
}

QJsonObject KeyValueFactory::loadConfig(const QString& path, const QString& registryName)
{
    // Tested before the file is parsed, so a marked store is refused even when its "store.json" is
    // missing or broken.
    if (QFileInfo::exists(QDir(path).filePath(QStringLiteral("destroy"))))
        throw RuntimeException("The store is marked for destruction", {}, HERE);
    const QJsonObject config = parseConfig(QDir(path).filePath(QStringLiteral("store.json")));
    // Only the stored type is upper-cased, so registryName must already be in upper case: "abc" in
    // the file matches "ABC".
    if (config.value(QStringLiteral("type")).toString().toUpper() != registryName)
        throw RuntimeException("Type mismatch", {}, HERE);
    if (config.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported json version", {}, HERE);
    return config;
}

QJsonObject KeyValueFactory::parseConfig(const QString& path)
{
    if (!QFileInfo::exists(path))
        throw RuntimeException("File does not exist", {}, HERE);
    QFile file(path);
    QByteArray content;
    // A file that cannot be opened leaves content empty, which parses to no object and ends in the
    // same exception as malformed JSON.
    if (file.open(QIODevice::ReadOnly))
        content = file.readAll();
    const QJsonDocument document = QJsonDocument::fromJson(content);
    if (!document.isObject())
        throw RuntimeException("Failed to read json file", {}, HERE);
    return document.object();
}

void KeyValueFactory::saveConfig(const QString& path, const QJsonObject& config)
{
    if (QFileInfo::exists(path))
        throw RuntimeException("File already exist", {}, HERE);
    const QByteArray data = QJsonDocument(config).toJson(QJsonDocument::Indented);
    // Synced before its rename, its directory after: on the disk once this returns.
    const QString error = DurableFile::replace(path, data, 0666);
    // The start of the error text picks the exception, so rewording it in DurableFile changes
    // which one callers get.
    if (error.startsWith(QLatin1String("Could not create")))
        throw RuntimeException("failed to open file: " + error, {}, HERE);
    if (!error.isEmpty())
        throw RuntimeException("Failed to write json data to file", {{"error", error}}, HERE);
    // The store's directory was made just before: its name in its parent is
    // made durable too, or a cut could leave the parent without it.
    QDir parent = QFileInfo(path).absoluteDir();
    // For /a/s/store.json this moves from /a/s to /a, the directory that holds the store's name.
    if (parent.cdUp()) {
        const QString synced = DurableFile::syncDirectory(parent.absolutePath());
        if (!synced.isEmpty())
            throw RuntimeException("Failed to write json data to file", {{"error", synced}}, HERE);
    }
}

QJsonObject KeyValueFactory::checkCreateInput(const QString& path, const QJsonValue& config,
                                              const QString& registryName)
{
    // exists() follows links and is false for a dangling one, hence the separate link test.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {}, HERE);
    // A value that is not an object becomes an empty one, whose missing type then fails the
    // comparison.
    const QJsonObject input = config.toObject();
    if (input.value(QStringLiteral("type")).toString().toUpper() != registryName)
        throw RuntimeException("Type mismatch", {}, HERE);
    if (input.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported version", {}, HERE);
    return input;
}

void KeyValueFactory::createStoreDirectory(const QString& path, QJsonObject file, const QString& failureContext)
{
    // mkdir makes one level only and fails if the directory exists, so the clean-up below touches
    // only a directory made here.
    if (!QDir().mkdir(path))
        throw RuntimeException("Failed to create directory", {{"path", path}}, HERE);
    try {
        file.insert(QStringLiteral("uuid"), Store::UUID::generate().toString());
        saveConfig(QDir(path).filePath(QStringLiteral("store.json")), file);
    } catch (const RuntimeException& e) {
        AsyncStore::cleanDirectory(path, std::nothrow);
        throw e.withFrame(failureContext, {}, HERE);
    }
}
