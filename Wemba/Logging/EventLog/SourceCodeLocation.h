#pragma once

#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <type_traits>

namespace EventLog {

// Where in the source a frame of an event (or an exception) was made.
class SourceCodeLocation {
public:
    SourceCodeLocation(const QString& sourcePath, const QString& function, unsigned lineNumber);
    // Reads the JSON form; throws RuntimeException on the first bad key.
    explicit SourceCodeLocation(const QJsonObject& json);

    static SourceCodeLocation currentLocation(const char* file, const char* function, int line);
    static SourceCodeLocation unknown();

    bool isUnknown() const { return _sourcePath.isEmpty(); }
    const QString& sourcePath() const { return _sourcePath; }
    const QString& function() const { return _function; }
    unsigned lineNumber() const { return _lineNumber; }

    // "path:line", or "< unknown sourcecode location >".
    QString toString() const;
    QJsonObject toJson() const;

    bool operator==(const SourceCodeLocation& other) const;
    bool operator!=(const SourceCodeLocation& other) const { return !(*this == other); }
    bool operator<(const SourceCodeLocation& other) const;

private:
    QString _sourcePath;
    QString _function;
    unsigned _lineNumber = 0;
};

// Where the name of a source file starts inside the compiler's path of it,
// whatever the checkout, the build directory or the compiler launcher made of
// that path ("/src/Wemba/Util/X.cpp", "../Wemba/Util/X.cpp"): the core
// library's own files are named relative to "Wemba/" ("Util/X.cpp"), its
// headers by the path their users include ("Wemba/Util/X.h"), and the
// daemon's files relative to "Pylvan/". The last directory of either name in
// the path is the one that counts; a path with neither is kept whole.
constexpr std::size_t sourceNameOffset(const char* path)
{
    auto startsWith = [](const char* s, const char* prefix) {
        for (; *prefix; ++s, ++prefix) {
            if (*s != *prefix)
                return false;
        }
        return true;
    };
    std::size_t length = 0;
    while (path[length])
        ++length;
    const bool header = length >= 2 && path[length - 2] == '.' && path[length - 1] == 'h';
    std::size_t offset = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0 && path[i - 1] != '/')
            continue;
        if (startsWith(path + i, "Wemba/"))
            offset = header ? i : i + 6;
        else if (startsWith(path + i, "Pylvan/"))
            offset = i + 7;
    }
    return offset;
}

} // namespace EventLog

// The location of the code that uses it: file, function and line. The file's
// name is cut at compile time (see sourceNameOffset).
#define HERE                                                                                     \
    ::EventLog::SourceCodeLocation::currentLocation(                                             \
        &(__FILE__)[std::integral_constant<std::size_t, ::EventLog::sourceNameOffset(__FILE__)>::value], \
        __func__, __LINE__)
