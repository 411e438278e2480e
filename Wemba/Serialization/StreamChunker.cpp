/*
 * Turns a preset name, a size range or a JSON text into a shared immutable chunker, and writes it
 * back as JSON. Text passes through fromText, which tries the presets, then checks the JSON
 * envelope before RollingHashChunker reads its own part. Each constructor ends with a non-null
 * chunker or throws.
 */
#include "Wemba/Serialization/StreamChunker.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/RollingHashChunker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

std::shared_ptr<const ChunkerInterface> rollingHash(uint64_t minimum, uint64_t maximum, uint64_t unit)
{
    return std::make_shared<const RollingHashChunker>(RollingHashChunker::ChunkSizes{{0, {minimum, maximum}}}, unit);
}

[[noreturn]] void refuse(const QString& message)
{
    throw ConfigurationException(message, {}, HERE);
}

std::shared_ptr<const ChunkerInterface> fromText(const QByteArray& text)
{
    // The preset names are not valid JSON, so they are matched before parsing. chunker() refers
    // into a temporary, but returning by value copies the pointer before the temporary dies.
    if (text == "RollingHash:SmallChunks")
        return StreamChunker::smallChunks().chunker();
    if (text == "RollingHash:LargeChunks")
        return StreamChunker::largeChunks().chunker();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        refuse(QStringLiteral("StreamChunker: Invalid chunker configuration in settings: ") + error.errorString());
    // A JSON array parses without error, so being an object is checked separately.
    if (!document.isObject())
        refuse(QStringLiteral("StreamChunker: Json document is not an object"));
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("type")).toString() != QLatin1String("ChunkerConfig"))
        refuse(QStringLiteral("StreamChunker: Json document is not a chunker configuration"));
    if (object.value(QStringLiteral("algo")).toString() != QLatin1String("RollingHash"))
        refuse(QStringLiteral("StreamChunker: Unknown algorithm"));
    // The key's mere presence is refused, whatever its value; configuration() writes no such key.
    if (object.contains(QStringLiteral("version")))
        refuse(QStringLiteral("StreamChunker: Unsupported version"));
    return std::make_shared<const RollingHashChunker>(
        RollingHashChunker::fromJson(object.value(QStringLiteral("config")).toObject()));
}

} // namespace

StreamChunker::StreamChunker(std::shared_ptr<const ChunkerInterface> chunker) : _chunker(std::move(chunker))
{
    // Tests the member, since the parameter is empty after the move.
    if (!_chunker)
        throw RuntimeException(QStringLiteral("StreamChunker: Can not have nullptr chunker."), {}, HERE);
}

StreamChunker::StreamChunker(uint64_t minimum, uint64_t maximum, unsigned int unit)
    : _chunker(rollingHash(minimum, maximum, unit))
{
}

StreamChunker::StreamChunker(const QByteArray& text) : _chunker(fromText(text))
{
}

StreamChunker StreamChunker::smallChunks()
{
    // Built once, on first use; callers get copies sharing its chunker, so comparing them succeeds
    // on the pointers alone.
    static const StreamChunker preset(4096, 32768, 1);
    return preset;
}

StreamChunker StreamChunker::largeChunks()
{
    static const StreamChunker preset(262144, 2097152, 1);
    return preset;
}

QByteArray StreamChunker::configuration() const
{
    // A moved-from StreamChunker holds null, which the constructor's check cannot rule out.
    if (!_chunker)
        throw RuntimeException(QStringLiteral("StreamChunker: Can not have nullptr chunker."), {}, HERE);
    const QJsonObject object{
        {QStringLiteral("type"), QStringLiteral("ChunkerConfig")},
        {QStringLiteral("algo"), QStringLiteral("RollingHash")},
        {QStringLiteral("config"), _chunker->toJson()},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool StreamChunker::operator==(const StreamChunker& other) const
{
    // Chunkers of other kinds are equal only when shared: the casts below yield null for them, as
    // they do for a null pointer.
    if (_chunker == other._chunker)
        return true;
    const auto* mine = dynamic_cast<const RollingHashChunker*>(_chunker.get());
    const auto* theirs = dynamic_cast<const RollingHashChunker*>(other._chunker.get());
    return mine && theirs && *mine == *theirs;
}
