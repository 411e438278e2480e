#include "Pylvan/Realm/JsonFile.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

void Realm::JsonFile::write(const QString& path, const QJsonObject& json, const Messages& messages)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw RuntimeException(QString::fromLatin1(messages.open) + file.errorString(), {}, HERE);
    const QByteArray document = QJsonDocument(json).toJson(QJsonDocument::Indented);
    if (file.write(document) != document.size())
        throw RuntimeException(QString::fromLatin1(messages.write) + file.errorString(), {}, HERE);
    if (!file.commit())
        throw RuntimeException(QString::fromLatin1(messages.save) + file.errorString(), {}, HERE);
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
