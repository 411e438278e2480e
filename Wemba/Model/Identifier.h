#pragma once

#include <QByteArray>

#include <cstddef>

// A compile-time constant of N bytes, written as 2N hexadecimal digits:
//   static constexpr Identifier<16> id("5e355010642608ac47cbf5cc8d4ce9b8");
// It names record types in stored documents and procedures on the wire.
template <std::size_t N>
class Identifier {
public:
    constexpr explicit Identifier(const char (&hex)[2 * N + 1]) : _bytes{}
    {
        for (std::size_t i = 0; i < N; ++i)
            _bytes[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }

    constexpr const char* data() const { return _bytes; }
    static constexpr std::size_t size() { return N; }
    // The bytes without a copy: the identifier must outlive the array (make
    // it a static constant).
    QByteArray toByteArray() const { return QByteArray::fromRawData(_bytes, int(N)); }

private:
    static constexpr int nibble(char c)
    {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : throw "not a hexadecimal digit";
    }

    char _bytes[N];
};
