/*
 * Parses, prints and orders version numbers. fromString splits the text with a pattern and passes
 * each number to toUInt, whose exceptions it logs and turns into a null result. Ordering looks at
 * the three numbers first and at the suffix only when they are equal.
 */
#include "VersionNumber.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QRegularExpression>

namespace {

// Takes digits only, as the pattern captures them. A lone "0" passes; "07" throws, and so does
// 4294967296, which is one too large.
unsigned int toUInt(const QString& digits)
{
    if (digits.startsWith(QLatin1Char('0')) && digits.size() > 1)
        throw RuntimeException("Leading 0 present in version number: " + digits, {}, HERE);
    bool ok = false;
    const unsigned int value = digits.toUInt(&ok, 10);
    if (!ok)
        throw RuntimeException("Failed to convert version: " + digits + " to unsigned int", {}, HERE);
    return value;
}

} // namespace

VersionNumber::VersionNumber(unsigned major, unsigned minor, unsigned patch, const QString& suffix)
    : _numbers{major, minor, patch}, _suffix(suffix)
{
}

std::unique_ptr<VersionNumber> VersionNumber::fromString(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(?<major>\\d+)\\.(?<minor>\\d+)\\.(?<patch>\\d+)(?<suffix>.*)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return nullptr;
    try {
        const unsigned major = toUInt(match.captured(QStringLiteral("major")));
        const unsigned minor = toUInt(match.captured(QStringLiteral("minor")));
        const unsigned patch = toUInt(match.captured(QStringLiteral("patch")));
        return std::make_unique<VersionNumber>(major, minor, patch, match.captured(QStringLiteral("suffix")));
    } catch (const RuntimeException& e) {
        LOG_ERROR("failed to parse version number from string: {e.message()}", e.message());
        return nullptr;
    }
}

QString VersionNumber::toString() const
{
    // One arg call with all four texts fills the markers in a single pass, so a suffix containing
    // "%1" comes out unchanged.
    return QStringLiteral("%1.%2.%3%4")
        .arg(QString::number(_numbers[0]), QString::number(_numbers[1]), QString::number(_numbers[2]), _suffix);
}

bool VersionNumber::operator<(const VersionNumber& other) const
{
    for (int i = 0; i < 3; ++i) {
        if (_numbers[i] != other._numbers[i])
            return _numbers[i] < other._numbers[i];
    }
    if (!_suffix.isEmpty() && other._suffix.isEmpty())
        return true;
    if (_suffix.isEmpty() && !other._suffix.isEmpty())
        return false;
    // Both suffixes are empty or neither is. Text order puts "-rc10" before "-rc9".
    return _suffix < other._suffix;
}

bool VersionNumber::operator==(const VersionNumber& other) const
{
    return _numbers == other._numbers && _suffix == other._suffix;
}
