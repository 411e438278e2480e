#include "Wemba/HTTP/HeaderKey.h"

#include <array>

namespace HTTP {
namespace Header {

namespace {

// Latin-1 lower-case mapping: A-Z and the accented capitals 0xC0-0xDE except
// the multiplication sign 0xD7. Built at compile time, so it is ready before
// any static initialiser can compare keys.
constexpr std::array<unsigned char, 256> makeLowerTable()
{
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        int lower = c;
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
            lower = c + 0x20;
        table[static_cast<size_t>(c)] = static_cast<unsigned char>(lower);
    }
    return table;
}

constexpr std::array<unsigned char, 256> lowerTable = makeLowerTable();

inline unsigned char lower(char c)
{
    return lowerTable[static_cast<unsigned char>(c)];
}

} // namespace

bool operator<(const Key& left, const Key& right)
{
    const QByteArray& a = left.raw();
    const QByteArray& b = right.raw();
    const int common = qMin(a.size(), b.size());
    const char* pa = a.constData();
    const char* pb = b.constData();
    for (int i = 0; i < common; ++i) {
        const unsigned char ca = lower(pa[i]);
        const unsigned char cb = lower(pb[i]);
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

bool operator==(const Key& left, const Key& right)
{
    const QByteArray& a = left.raw();
    const QByteArray& b = right.raw();
    if (a.size() != b.size())
        return false;
    const char* pa = a.constData();
    const char* pb = b.constData();
    for (int i = 0; i < a.size(); ++i) {
        if (lower(pa[i]) != lower(pb[i]))
            return false;
    }
    return true;
}

} // namespace Header
} // namespace HTTP
