// Every log call in the sources fills the placeholders of its template. A
// call LOG_xxx("text {name}", values...) fills "{name}" only when name equals
// the source text of one of the values exactly as the preprocessor spells it
// (#__VA_ARGS__: blanks and comments between tokens become one blank) and as
// _CollectVariables splits it; any other placeholder is printed as written.
// The scanner reads the sources as the compiler does: comments, string and
// character literals (raw ones too), adjacent literals that make one
// template, macro arguments split only at commas outside parentheses; and the
// calls that build their own map (LogEvent(...), _log->log(...)) by the keys
// of that map.
#include "Wemba/Logging/CollectVariables.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogEvent.h"
#include "Wemba/Logging/LogInterface.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <optional>
#include <vector>

namespace LogTemplateSourceTestLocal {

namespace {

struct Token {
    enum Kind { Identifier, Literal, Character, Number, Punctuation };
    Kind kind;
    QString text;  // as spelt in the source
    QString value; // a string literal's characters
    int line;
    bool blankBefore; // blanks, a line break or a comment before it
};

// The tokens of a C++ source, close enough to the compiler's for log calls:
// multi-character operators come as single characters (stringification
// spells adjacent characters adjacent all the same).
class Lexer {
public:
    explicit Lexer(const QString& text) : _text(text) {}

    std::vector<Token> tokens()
    {
        std::vector<Token> result;
        bool blank = false;
        while (_pos < _text.size()) {
            const QChar c = _text.at(_pos);
            if (c == '\n') {
                ++_line;
                ++_pos;
                blank = true;
            } else if (c.isSpace()) {
                ++_pos;
                blank = true;
            } else if (c == '\\' && peek(1) == '\n') {
                _pos += 2;
                ++_line;
                blank = true;
            } else if (c == '/' && peek(1) == '/') {
                while (_pos < _text.size() && _text.at(_pos) != '\n')
                    ++_pos;
                blank = true;
            } else if (c == '/' && peek(1) == '*') {
                const int end = _text.indexOf(QLatin1String("*/"), _pos + 2);
                const int stop = end < 0 ? _text.size() : end + 2;
                _line += _text.midRef(_pos, stop - _pos).count('\n');
                _pos = stop;
                blank = true;
            } else {
                result.push_back(next(blank));
                blank = false;
            }
        }
        return result;
    }

private:
    QChar peek(int ahead) const { return _pos + ahead < _text.size() ? _text.at(_pos + ahead) : QChar(); }

    Token next(bool blank)
    {
        const int start = _pos;
        const int line = _line;
        const QChar c = _text.at(_pos);
        auto make = [&](Token::Kind kind, const QString& value = QString()) {
            return Token{kind, _text.mid(start, _pos - start), value, line, blank};
        };
        if (c.isLetter() || c == '_') {
            while (_pos < _text.size() && (_text.at(_pos).isLetterOrNumber() || _text.at(_pos) == '_'))
                ++_pos;
            const QString word = _text.mid(start, _pos - start);
            if (_pos < _text.size() && _text.at(_pos) == '"') {
                if (word.endsWith('R') && QStringList{"R", "u8R", "uR", "UR", "LR"}.contains(word))
                    return make(Token::Literal, rawString());
                if (QStringList{"u8", "u", "U", "L"}.contains(word))
                    return make(Token::Literal, quoted('"'));
            }
            if (_pos < _text.size() && _text.at(_pos) == '\'' && QStringList{"u8", "u", "U", "L"}.contains(word)) {
                quoted('\'');
                return make(Token::Character);
            }
            return make(Token::Identifier);
        }
        if (c.isDigit() || (c == '.' && peek(1).isDigit())) {
            while (_pos < _text.size()) {
                const QChar d = _text.at(_pos);
                if ((d == '+' || d == '-') && QStringLiteral("eEpP").contains(_text.at(_pos - 1)))
                    ++_pos;
                else if (d.isLetterOrNumber() || d == '_' || d == '.' || (d == '\'' && peek(1).isLetterOrNumber()))
                    ++_pos;
                else
                    break;
            }
            return make(Token::Number);
        }
        if (c == '"')
            return make(Token::Literal, quoted('"'));
        if (c == '\'') {
            quoted('\'');
            return make(Token::Character);
        }
        ++_pos;
        return make(Token::Punctuation);
    }

    // From the opening quote to after the closing one; the characters with
    // the usual escapes read.
    QString quoted(QChar quote)
    {
        QString value;
        ++_pos;
        while (_pos < _text.size()) {
            const QChar c = _text.at(_pos++);
            if (c == quote)
                break;
            if (c == '\n')
                ++_line;
            if (c != '\\' || _pos >= _text.size()) {
                value += c;
                continue;
            }
            const QChar e = _text.at(_pos++);
            switch (e.unicode()) {
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            case '0':
                value += QChar(0);
                break;
            case '\n':
                ++_line;
                break;
            default:
                value += e;
            }
        }
        return value;
    }

    // R"delimiter( ... )delimiter"
    QString rawString()
    {
        const int open = _text.indexOf('(', _pos);
        const QString closing = ')' + _text.mid(_pos + 1, open - _pos - 1) + '"';
        const int end = _text.indexOf(closing, open);
        const int stop = end < 0 ? _text.size() : end;
        const QString value = _text.mid(open + 1, stop - open - 1);
        _line += value.count('\n');
        _pos = end < 0 ? _text.size() : end + closing.size();
        return value;
    }

    const QString& _text;
    int _pos = 0;
    int _line = 1;
};

using Tokens = std::vector<Token>;
using Range = std::pair<size_t, size_t>; // [first, last)

// The arguments of the call whose "(" is at open, split as the preprocessor
// splits macro arguments (only parentheses group); end gets the index after
// the closing ")". Empty when the call is not closed.
std::vector<Range> macroArguments(const Tokens& tokens, size_t open, size_t* end)
{
    std::vector<Range> arguments;
    int depth = 0;
    size_t first = open + 1;
    for (size_t i = open + 1; i < tokens.size(); ++i) {
        const QString& t = tokens[i].text;
        if (tokens[i].kind != Token::Punctuation)
            continue;
        if (t == "(") {
            ++depth;
        } else if (t == ")") {
            if (depth-- == 0) {
                arguments.emplace_back(first, i);
                *end = i + 1;
                return arguments;
            }
        } else if (t == "," && depth == 0) {
            arguments.emplace_back(first, i);
            first = i + 1;
        }
    }
    return {};
}

// What #__VA_ARGS__ makes of the tokens: their spelling, one blank where the
// source had any, none at the ends.
QString stringified(const Tokens& tokens, size_t first, size_t last)
{
    QString text;
    for (size_t i = first; i < last; ++i) {
        if (i > first && tokens[i].blankBefore)
            text += ' ';
        text += tokens[i].text;
    }
    return text;
}

// How many values the C++ call receives: commas outside (), [] and {}.
int valueCount(const Tokens& tokens, size_t first, size_t last)
{
    if (first == last)
        return 0;
    int count = 1;
    int depth = 0;
    for (size_t i = first; i < last; ++i) {
        if (tokens[i].kind != Token::Punctuation)
            continue;
        const QString& t = tokens[i].text;
        if (t == "(" || t == "[" || t == "{")
            ++depth;
        else if (t == ")" || t == "]" || t == "}")
            --depth;
        else if (t == "," && depth == 0)
            ++count;
    }
    return count;
}

// The characters of adjacent string literals, or nothing when the range
// holds anything else.
std::optional<QString> literalText(const Tokens& tokens, size_t first, size_t last)
{
    if (first == last)
        return std::nullopt;
    QString text;
    for (size_t i = first; i < last; ++i) {
        if (tokens[i].kind != Token::Literal)
            return std::nullopt;
        text += tokens[i].value;
    }
    return text;
}

// The placeholders LogEvent::message looks up: from each "{" to the next "}".
QStringList placeholders(const QString& text)
{
    QStringList names;
    int pos = 0;
    while (true) {
        const int open = text.indexOf('{', pos);
        if (open < 0)
            break;
        const int close = text.indexOf('}', open);
        if (close < 0)
            break;
        names << text.mid(open + 1, close - open - 1);
        pos = close + 1;
    }
    return names;
}

// The keys of a map built in place: each string literal (bare or in
// QStringLiteral/QLatin1String) that follows a "{".
QSet<QString> literalKeys(const Tokens& tokens, size_t first, size_t last)
{
    QSet<QString> keys;
    for (size_t i = first; i + 1 < last; ++i) {
        if (tokens[i].text != "{")
            continue;
        if (tokens[i + 1].kind == Token::Literal)
            keys.insert(tokens[i + 1].value);
        else if (i + 3 < last && tokens[i + 2].text == "(" && tokens[i + 3].kind == Token::Literal
                 && (tokens[i + 1].text == "QStringLiteral" || tokens[i + 1].text == "QLatin1String"))
            keys.insert(tokens[i + 3].value);
    }
    return keys;
}

const QSet<QString>& logMacros()
{
    static const QSet<QString> names{"LOG_TRACE",  "LOG_DEBUG", "LOG_VERBOSE", "LOG_INFO",
                                     "LOG_NOTICE", "LOG_WARNING", "LOG_ERROR", "LOG_CRITICAL",
                                     "LOG_ALERT",  "LOG_BUG",    "LOG_EMERGENCY"};
    return names;
}

struct Scan {
    int calls = 0;       // log calls with a literal template
    int placeholders = 0;
    QStringList unfilled; // "file:line: {name} in "template""
};

void report(Scan& scan, const QString& where, int line, const QString& text, const QStringList& missing)
{
    for (const QString& name : missing)
        scan.unfilled << QStringLiteral("%1:%2: {%3} in \"%4\"").arg(where).arg(line).arg(name, text);
}

// Checks the log calls of one source text.
void scanSource(const QString& source, const QString& where, Scan& scan)
{
    const Tokens tokens = Lexer(source).tokens();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        const Token& name = tokens[i];
        if (name.kind != Token::Identifier || tokens[i + 1].text != "(")
            continue;
        const bool macro = name.text == "LOG" || logMacros().contains(name.text);
        // LogEvent(severity, message, function, line, variables) and
        // _log->log(the same), with a map of their own.
        const bool ownMap = name.text == "LogEvent"
                            || (name.text == "log" && i >= 3 && tokens[i - 1].text == ">"
                                && tokens[i - 2].text == "-" && tokens[i - 3].text == "_log");
        if (!macro && !ownMap)
            continue;
        size_t end = 0;
        const std::vector<Range> arguments = macroArguments(tokens, i + 1, &end);
        if (arguments.empty())
            continue;
        const size_t templateIndex = name.text == "LOG" || ownMap ? 1 : 0;
        if (arguments.size() <= templateIndex)
            continue;
        Range templateRange = arguments[templateIndex];
        if (ownMap && templateRange.second - templateRange.first > 3
            && tokens[templateRange.first].text == "QStringLiteral" && tokens[templateRange.first + 1].text == "(") {
            templateRange = {templateRange.first + 2, templateRange.second - 1};
        }
        const std::optional<QString> text = literalText(tokens, templateRange.first, templateRange.second);
        if (!text)
            continue; // a template made at run time: nothing to check here
        ++scan.calls;
        const QStringList wanted = placeholders(*text);
        scan.placeholders += wanted.size();
        if (wanted.isEmpty())
            continue;

        QSet<QString> filled;
        if (macro) {
            const size_t first = arguments.size() > templateIndex + 1 ? arguments[templateIndex + 1].first : end - 1;
            const size_t last = end - 1;
            const QByteArray names = stringified(tokens, first, last).toUtf8();
            const QList<QVariant> values(QVector<QVariant>(valueCount(tokens, first, last)).toList());
            const QMap<QString, QVariant> map = _CollectVariables(names.constData()).call(values);
            for (auto it = map.begin(); it != map.end(); ++it)
                filled.insert(it.key());
        } else {
            if (arguments.size() < 5)
                continue;
            // The map's type may hold commas: the rest of the call.
            filled = literalKeys(tokens, arguments[4].first, end - 1);
        }
        QStringList missing;
        for (const QString& placeholder : wanted) {
            if (!filled.contains(placeholder))
                missing << placeholder;
        }
        report(scan, where, name.line, *text, missing);
    }
}

Scan scanTree(const QString& root, const QStringList& folders)
{
    Scan scan;
    for (const QString& folder : folders) {
        QDirIterator it(root + '/' + folder, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        QStringList files;
        while (it.hasNext())
            files << it.next();
        files.sort();
        for (const QString& path : files) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            scanSource(QString::fromUtf8(file.readAll()), QDir(root).relativeFilePath(path), scan);
        }
    }
    return scan;
}

QStringList unfilledIn(const QString& source)
{
    Scan scan;
    scanSource(source, QStringLiteral("x.cpp"), scan);
    return scan.unfilled;
}

// Catches what the real log makes of a call.
class Capture : public LogInterface {
public:
    Capture() : _previous(Logging::exchangeLog(this)) {}
    ~Capture() override { Logging::exchangeLog(_previous); }
    void write(const LogEvent& event) override { messages << event.message(); }

    QStringList messages;

private:
    LogInterface* _previous;
};

} // namespace

TEST(LogTemplateSource, ScannerReadsCallsAsTheCompilerDoes)
{
    struct Case {
        const char* source;
        QStringList unfilled;
    };
    const QList<Case> cases = {
        {R"(LOG_WARNING("Cannot open {path}: {error}", path, error);)", {}},
        {R"(LOG_WARNING("Cannot open {path}", file.path());)", {R"(x.cpp:1: {path} in "Cannot open {path}")"}},
        {R"(LOG_NOTICE("Connection to {reply->url()} broken", url);)",
         {R"(x.cpp:1: {reply->url()} in "Connection to {reply->url()} broken")"}},
        // Adjacent literals make one template; the line is the call's.
        {"\n  LOG_INFO(\"a {x} \"\n           \"then {y}\",\n  x, y);", {}},
        {"LOG_INFO(\"a {x} \"\n \"then {z}\", x, y);", {"x.cpp:1: {z} in \"a {x} then {z}\""}},
        // Blanks and comments between tokens become one blank, none at the ends.
        {"LOG_INFO(\"{a + b}\",   a  /* sum */ +\n b  );", {}},
        {"LOG_INFO(\"{a+b}\", a + b);", {R"(x.cpp:1: {a+b} in "{a+b}")"}},
        {"LOG_INFO(\"{a + b}\", a+b);", {R"(x.cpp:1: {a + b} in "{a + b}")"}},
        // Commas inside parentheses and quotes do not split names.
        {R"(LOG_DEBUG("{f(a, b)} {g(",")}", f(a, b), g(",")))", {}},
        // Braces do: {1, 2} is two names for one value.
        {R"(LOG_DEBUG("{QList<int>{1, 2}}", QList<int>{1, 2}))",
         {R"(x.cpp:1: {QList<int>{1, 2} in "{QList<int>{1, 2}}")"}},
        {R"(LOG(Warning, "{n} left", n);)", {}},
        {R"(LOG(Warning, "{m} left", n);)", {R"(x.cpp:1: {m} in "{m} left")"}},
        // Placeholders in comments, strings of other calls and runtime templates are not calls.
        {"// LOG_INFO(\"{x}\");\nQString s = \"LOG_INFO(\\\"{x}\\\")\"; LOG_INFO(text, x);", {}},
        {R"(LOG_INFO(R"raw(a {x} ")raw", x);)", {}},
        // Maps built in place.
        {R"(log.write(LogEvent(Severity::Bug, QStringLiteral("Invariant {condition} failed"), f, l,
                       QMap<QString, QVariant>{{QStringLiteral("condition"), condition}}));)",
         {}},
        {R"(_log->log(Severity::Bug, QStringLiteral("Assertion {assertion} failed"), f, l, {});)",
         {R"(x.cpp:1: {assertion} in "Assertion {assertion} failed")"}},
        {R"(LOG_INFO("no braces", x); LOG_INFO("{}", x);)", {R"(x.cpp:1: {} in "{}")"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unfilledIn(QString::fromUtf8(c.source)), c.unfilled) << c.source;
}

// The scanner and the real log agree on which placeholders stay as written.
TEST(LogTemplateSource, ScannerAgreesWithTheLog)
{
    const QString a = QStringLiteral("1");
    const QString b = QStringLiteral("2");
    const QString url = QStringLiteral("u");
    Capture capture;
    LOG_WARNING("{a + b} {a+b} {url} {url()}", a + b, url);
    ASSERT_EQ(capture.messages.size(), 1);
    const QString message = capture.messages[0];
    EXPECT_FALSE(message.contains("{a + b}")) << message.toStdString();
    EXPECT_FALSE(message.contains("{url}")) << message.toStdString();
    EXPECT_TRUE(message.contains("12")) << message.toStdString();
    EXPECT_TRUE(message.contains("{a+b}")) << message.toStdString();
    EXPECT_TRUE(message.contains("{url()}")) << message.toStdString();
    EXPECT_EQ(unfilledIn(R"(LOG_WARNING("{a + b} {a+b} {url} {url()}", a + b, url);)"),
              (QStringList{R"(x.cpp:1: {a+b} in "{a + b} {a+b} {url} {url()}")",
                           R"(x.cpp:1: {url()} in "{a + b} {a+b} {url} {url()}")"}));
}

// Every log call of the library, the daemon and the test tools prints its
// values where its text names them.
TEST(LogTemplateSource, EveryPlaceholderIsFilled)
{
    const Scan scan = scanTree(QStringLiteral(PYLVAN_SOURCE_DIR), {"Wemba", "Pylvan", "tests/Tools"});
    // The tree was found and read.
    EXPECT_GT(scan.calls, 500);
    EXPECT_GT(scan.placeholders, 150);
    EXPECT_TRUE(scan.unfilled.isEmpty()) << scan.unfilled.size() << " placeholders no value fills:\n"
                                         << scan.unfilled.join('\n').toStdString();
}

} // namespace LogTemplateSourceTestLocal
