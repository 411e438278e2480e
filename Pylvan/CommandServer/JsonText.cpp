/*
 * Writes strings as an indented JSON array, straight into one buffer if no member needs escaping,
 * else through QJsonDocument. Both ways must give the same layout.
 */
#include "Pylvan/CommandServer/JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>

namespace CommandServer {

namespace {

// Characters JSON text carries as they are: printable ASCII but the quote and
// the backslash.
bool jsonTextVerbatim(const QString& text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == '"' || u == '\\')
            return false;
    }
    return true;
}

} // namespace

QByteArray JsonText::stringArray(const std::vector<QString>& members)
{
    // An upper bound: 4 for the brackets and their newlines, and per member 5 before and at most 3
    // after it. For "a" and "b" that is 22; 21 are written, as the last member has no comma, and
    // the resize drops the rest.
    int size = 4;
    for (const QString& member : members) {
        if (!jsonTextVerbatim(member)) {
            QJsonArray array;
            for (const QString& each : members)
                array.append(each);
            return QJsonDocument(array).toJson(QJsonDocument::Indented);
        }
        size += member.size() + 8;
    }
    QByteArray text(size, Qt::Uninitialized);
    char* out = text.data();
    const auto put = [&out](const char* literal, int length) {
        std::memcpy(out, literal, std::size_t(length));
        out += length;
    };
    put("[\n", 2);
    for (std::size_t i = 0; i < members.size(); ++i) {
        put("    \"", 5);
        // The cast loses nothing, since each character was checked to be ASCII.
        for (const QChar c : members[i])
            *out++ = char(c.unicode());
        if (i + 1 < members.size())
            put("\",\n", 3);
        else
            put("\"\n", 2);
    }
    put("]\n", 2);
    text.resize(int(out - text.constData()));
    return text;
}

} // namespace CommandServer
