/*
 * Stores headers in a map whose key order ignores case, and defines how sets of them merge.
 * Construction keeps the first value for a name, while += goes through set and lets the last one
 * win; the + operators copy the left side and build on one of these two rules.
 */
#include "Wemba/HTTP/Headers.h"

#include "Wemba/HTTP/HeaderValues.h"

namespace HTTP {

Headers::Headers(const Header::Pair& pair)
{
    _map.insert(pair);
}

Headers::Headers(std::initializer_list<Header::Pair> pairs)
{
    for (const Header::Pair& pair : pairs)
        _map.insert(pair);
}

QByteArray Headers::getRaw(const Header::ValueBase& value) const
{
    const auto it = _map.find(value.key());
    return it == _map.end() ? QByteArray() : it->second;
}

void Headers::set(const Header::Key& key, const QByteArray& value)
{
    // One search serves both cases: it finds the equal key or the place to insert. Assigning just
    // the value leaves the stored spelling alone.
    const auto it = _map.lower_bound(key);
    if (it != _map.end() && !(key < it->first))
        it->second = value;
    else
        _map.emplace_hint(it, key, value);
}

Headers& Headers::operator+=(const Headers& other)
{
    // Adding a map to itself changes nothing, so the walk is skipped.
    if (&other == this)
        return *this;
    for (const Header::Pair& pair : other._map)
        set(pair.first, pair.second);
    return *this;
}

Headers& Headers::operator+=(const Header::Pair& pair)
{
    set(pair.first, pair.second);
    return *this;
}

Headers operator+(const Headers& left, const Header::Pair& right)
{
    Headers result(left);
    result += right;
    return result;
}

Headers operator+(const Headers& left, const Headers& right)
{
    Headers result(left);
    result += right;
    return result;
}

Headers operator+(const Headers& left, std::initializer_list<Header::Pair> right)
{
    Headers result(left);
    for (const Header::Pair& pair : right)
        result += pair;
    return result;
}

Headers operator+(const Header::Pair& left, const Header::Pair& right)
{
    // Built by the list constructor, not by +=, which is why the left pair wins here.
    return Headers{left, right};
}

bool operator==(const Headers& left, const Headers& right)
{
    if (left.size() != right.size())
        return false;
    auto a = left.begin();
    auto b = right.begin();
    // Equal sizes keep b within its map, and the shared sort order lines up equal names.
    for (; a != left.end(); ++a, ++b) {
        if (a->first != b->first || a->second != b->second)
            return false;
    }
    return true;
}

} // namespace HTTP
