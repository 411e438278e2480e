#pragma once

#include <QString>
#include <QVector>

#include <memory>

// A version: major, minor and patch numbers and a free-form suffix, as in
// 1.2.3 or 1.2.3-beta. A version with a suffix sorts before the same numbers
// without one; suffixes compare as text.
class VersionNumber {
public:
    VersionNumber(unsigned major, unsigned minor, unsigned patch, const QString& suffix);

    // Null when the text does not start with three dot-separated numbers, or
    // when a number has a leading zero or does not fit 32 bits (then an Error
    // is logged).
    static std::unique_ptr<VersionNumber> fromString(const QString& text);

    // "major.minor.patch" followed by the suffix.
    QString toString() const;

    bool operator<(const VersionNumber& other) const;
    bool operator==(const VersionNumber& other) const;

private:
    QVector<unsigned int> _numbers;
    QString _suffix;
};
