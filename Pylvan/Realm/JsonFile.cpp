#include "Pylvan/Realm/JsonFile.h"

#include "Wemba/Util/DurableFile.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

void Realm::JsonFile::write(const QString& path, const QJsonObject& json, const Messages& messages)
{
    const QByteArray document = QJsonDocument(json).toJson(QJsonDocument::Indented);
    // Every write checked and synced before the rename: a full disk leaves
    // the old file.
    const QString error = DurableFile::replace(path, document);
    if (error.isEmpty())
        return;
    // The temporary file could not be made (opening), written or synced
    // (writing), or put in place (saving).
    const char* step = messages.write;
    if (error.startsWith(QLatin1String("Could not create")))
        step = messages.open;
    else if (error.startsWith(QLatin1String("Could not rename")) || error.contains(QLatin1String("the directory")))
        step = messages.save;
    throw RuntimeException(QString::fromLatin1(step) + error, {}, HERE);
}

QJsonObject Realm::JsonFile::read(const QString& path, const Messages& messages)
{
    QFile file(path);
    if (!file.exists())
        throw RuntimeException(QString::fromLatin1(messages.missing), {}, HERE);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException(QString::fromLatin1(messages.openRead) + file.errorString(), {}, HERE);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (document.isNull())
        throw RuntimeException(QString::fromLatin1(messages.parse) + error.errorString(), {}, HERE);
    return document.object();
}
