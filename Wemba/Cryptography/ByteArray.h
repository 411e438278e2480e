#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <vector>

// A growable byte vector for key material, signatures and other secrets in
// transit. Copies are deep; the bytes are zeroed before the storage is freed.
// Comparisons are ordinary byte compares (for public data); compare secrets
// with constantTimeEquals.
class ByteArray {
public:
    ByteArray() = default;
    explicit ByteArray(unsigned n);
    ByteArray(const ByteArray& other) = default;
    ByteArray(ByteArray&& other) noexcept;
    explicit ByteArray(std::vector<unsigned char>&& bytes);
    ByteArray(const unsigned char* bytes, unsigned n);
    explicit ByteArray(const QByteArray& bytes);
    // Copies the bytes, then zeroes and clears the source (only the source's
    // own copy when its data was shared).
    explicit ByteArray(QByteArray&& bytes);
    ~ByteArray();

    ByteArray& operator=(const ByteArray& other);
    ByteArray& operator=(ByteArray&& other) noexcept;

    unsigned char* uchar() { return _bytes.data(); }
    const unsigned char* uchar() const { return _bytes.data(); }
    char* schar() { return reinterpret_cast<char*>(_bytes.data()); }
    const char* schar() const { return reinterpret_cast<const char*>(_bytes.data()); }

    size_t size() const { return _bytes.size(); }
    bool isEmpty() const { return _bytes.empty(); }

    unsigned char& operator[](size_t i) { return _bytes[i]; }
    const unsigned char& operator[](size_t i) const { return _bytes[i]; }
    // Throws std::out_of_range for an index at or past the size.
    unsigned char& at(size_t i) { return _bytes.at(i); }
    const unsigned char& at(size_t i) const { return _bytes.at(i); }

    // A copy of the bytes; an empty array gives a null QByteArray.
    QByteArray toQByteArray() const;
    // base64url without trailing "=".
    QString toBase64Url() const;

    bool operator==(const ByteArray& other) const;
    bool operator!=(const ByteArray& other) const { return !(*this == other); }
    bool operator==(const QByteArray& other) const;
    bool operator!=(const QByteArray& other) const { return !(*this == other); }
    // Lexicographic by unsigned byte; on a common prefix the shorter is less.
    bool operator<(const ByteArray& other) const;

    void swap(ByteArray& other) noexcept { _bytes.swap(other._bytes); }

    // The bytes from pos to the end; empty when pos is at or past the size.
    ByteArray mid(size_t pos) const;
    // The first min(n, size) bytes.
    ByteArray left(size_t n) const;

    ByteArray operator+(const ByteArray& other) const;
    ByteArray operator+(const QByteArray& other) const;

private:
    void wipe();

    std::vector<unsigned char> _bytes;
};

QString toBase64Url(const ByteArray& bytes);
