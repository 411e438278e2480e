#pragma once

#include <QByteArray>

namespace HTTP {
namespace Header {

// The name of a header, in the letter case its maker used. Names compare
// without regard to case (Latin-1 case mapping), so a map keyed by them holds
// one value per name in any spelling.
class Key {
public:
    Key(const QByteArray& name) : _name(name) {}
    Key(const char* name) : _name(name) {}

    const QByteArray& raw() const { return _name; }

private:
    QByteArray _name;
};

// Compares the lower-cased bytes as unsigned bytes up to the shorter length;
// on a tie the shorter name comes first. Never allocates.
bool operator<(const Key& left, const Key& right);
bool operator==(const Key& left, const Key& right);
inline bool operator!=(const Key& left, const Key& right)
{
    return !(left == right);
}

} // namespace Header
} // namespace HTTP
