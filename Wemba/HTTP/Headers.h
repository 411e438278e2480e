#pragma once

#include "Wemba/HTTP/HeaderKey.h"

#include <QByteArray>

#include <initializer_list>
#include <map>
#include <utility>

namespace HTTP {

namespace Header {
class ValueBase;
// A header: the name and the raw value bytes.
using Pair = std::pair<const Key, QByteArray>;
} // namespace Header

// The headers of a request or a response: raw values by name, one value per
// name in any spelling, iterated in ascending order of the lower-cased names.
// A replaced value keeps the spelling under which its name came in first.
class Headers {
public:
    using Map = std::map<Header::Key, QByteArray>;
    using const_iterator = Map::const_iterator;

    Headers() = default;
    Headers(const Map& map) : _map(map) {}
    Headers(Map&& map) : _map(std::move(map)) {}
    Headers(const Header::Pair& pair);
    // Inserted in list order; a later pair whose name is already present (in
    // any case) is dropped, so the first value stays.
    Headers(std::initializer_list<Header::Pair> pairs);

    const_iterator begin() const { return _map.begin(); }
    const_iterator end() const { return _map.end(); }
    int size() const { return static_cast<int>(_map.size()); }
    bool isEmpty() const { return _map.empty(); }

    const_iterator find(const Header::Key& key) const { return _map.find(key); }
    bool has(const Header::Key& key) const { return _map.find(key) != _map.end(); }

    // The raw value stored under the value's name, or a null QByteArray.
    QByteArray getRaw(const Header::ValueBase& value) const;

    // The decoded value when the header is present and of the value's kind,
    // otherwise the fallback. The decoders of client input may throw
    // HTTP::Error::Annotated.
    template <typename T>
    typename T::ValueType get(const T& value, const typename T::ValueType& fallback) const
    {
        const auto it = _map.find(value.key());
        if (it != _map.end() && T::isApplicable(it->second))
            return T::decode(it->second);
        return fallback;
    }

    // Inserts each pair, or replaces the value of the entry with that name.
    Headers& operator+=(const Headers& other);
    Headers& operator+=(const Header::Pair& pair);

    const Map& map() const { return _map; }

private:
    void set(const Header::Key& key, const QByteArray& value);

    Map _map;
};

// A copy of the left map with each pair on the right inserted or replacing
// the value: the right side wins.
Headers operator+(const Headers& left, const Header::Pair& right);
Headers operator+(const Headers& left, const Headers& right);
Headers operator+(const Headers& left, std::initializer_list<Header::Pair> right);
// A map of the two pairs; on equal names the left pair wins.
Headers operator+(const Header::Pair& left, const Header::Pair& right);

// Same number of entries, names equal without regard to case and values equal
// byte for byte, walking both in order.
bool operator==(const Headers& left, const Headers& right);
inline bool operator!=(const Headers& left, const Headers& right)
{
    return !(left == right);
}

namespace Header {
// A pair's namespaces are std and HTTP::Header: makes "pair + pair" found by
// argument-dependent lookup.
using HTTP::operator+;
} // namespace Header

} // namespace HTTP
