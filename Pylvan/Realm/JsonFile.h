#pragma once

#include <QJsonObject>
#include <QString>

namespace Realm {

// Whole-file reads and writes of the realm's JSON files ("config.json",
// "current_user.json"). A write replaces the file in one rename: the object
// as an indented JSON document (keys sorted) goes to a temporary file, every
// write checked and synced, then renamed over the old one (DurableFile); when
// any step fails, a full disk included, the previous file stays as it was. Works on the
// calling thread.
class JsonFile {
public:
    // The texts a failure starts with; the file's or the parser's error text
    // follows each, except after `missing`.
    struct Messages {
        const char* open;     // making the temporary file
        const char* write;    // writing the document
        const char* save;     // renaming it into place
        const char* missing;  // reading a file that does not exist
        const char* openRead; // opening for reading
        const char* parse;    // a document that does not parse
    };

    // Throws RuntimeException (messages.open, .write or .save).
    static void write(const QString& path, const QJsonObject& json, const Messages& messages);
    // The document's top-level object; an array reads as the empty object.
    // Throws RuntimeException (messages.missing, .openRead or .parse).
    static QJsonObject read(const QString& path, const Messages& messages);
};

} // namespace Realm
