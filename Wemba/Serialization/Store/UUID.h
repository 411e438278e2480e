#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace Store {

// The 16-byte identifier of a store, written into its "store.json" as
// base64url text and keying the storage accounting.
class UUID {
public:
    static constexpr int size = 16;

    // Throws "Invalid uuid size" unless bytes holds exactly 16 bytes.
    explicit UUID(const QByteArray& bytes);

    static UUID generate();
    // Reads the "uuid" key of a parsed "store.json".
    static UUID fromJson(const QJsonObject& config);

    const QByteArray& bytes() const { return _bytes; }
    // base64url without trailing "=": 22 characters.
    QString toString() const;

    bool operator==(const UUID& other) const { return _bytes == other._bytes; }
    bool operator!=(const UUID& other) const { return !(*this == other); }
    // Bytewise over unsigned bytes.
    bool operator<(const UUID& other) const { return _bytes < other._bytes; }

private:
    QByteArray _bytes;
};

} // namespace Store
