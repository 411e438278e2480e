#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace CommandServer {

// JSON text written directly, byte for byte as QJsonDocument's indented form
// writes it, for the answers whose documents are long lists: building the
// document's values first costs an allocation per member.
class JsonText {
public:
    // The array of the strings: "[", each member on a line of its own,
    // indented by four blanks, quoted and followed by a comma but the last,
    // then "]" and a line feed; "[\n]\n" when empty. A member with a
    // character that JSON escapes, or outside ASCII, makes the whole array go
    // through QJsonDocument, so the text is always the same.
    static QByteArray stringArray(const std::vector<QString>& members);
};

} // namespace CommandServer
