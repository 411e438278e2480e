#pragma once

#include "Pylvan/Sync/KeyOffset.h"
#include "Wemba/Model/Record.h"

// One value, or the part of it from a requested offset to its end, in a
// value answer: the key, the carried bytes, the size of the whole value and
// optionally the 16-byte value hash of the whole value. The value is complete
// when the carried bytes are the whole value, partial when they are fewer;
// more is invalid. A requester joins consecutive parts with append().
#define KEY_VALUE_RESULT_FIELDS(F) \
    F(key, QByteArray)             \
    F(value, QByteArray)           \
    F(totalValueSize, qint64)      \
    F(valueHash, QByteArray)

class KeyValueResult : public Record<KeyValueResult> {
    WEMBA_RECORD(KeyValueResult, KEY_VALUE_RESULT_FIELDS)

public:
    static constexpr int valueHashBytes = 16;

    KeyValueResult(const QByteArray& keyValue, const QByteArray& valueValue, long long totalValueSizeValue,
                   const QByteArray& valueHashValue)
    {
        key(keyValue);
        value(valueValue);
        totalValueSize(totalValueSizeValue);
        valueHash(valueHashValue);
    }

    // The answer to keyOffset for the stored whole value: its bytes from the
    // offset on (all of them for an offset of 0 or below, none for one at or
    // past the end), the whole value's size, no value hash.
    static KeyValueResult from(const QByteArray& value, const KeyOffset& keyOffset);
    // The 16-byte value hash of a whole value, the same on every device.
    static QByteArray hashOf(const QByteArray& value);

    // Sets valueHash to the value hash of the given whole value.
    void calculateHash(const QByteArray& value);
    // The carried bytes are the whole value.
    bool isComplete() const;
    // A key, no more bytes than the whole value, a value hash unless complete,
    // and a complete value matching its value hash when one is set. Each
    // broken rule but the last logs its failed invariant; a hash mismatch
    // returns false silently. Never throws.
    bool isValid() const;
    // Appends the other part's bytes when both parts are valid, of the same
    // key, carry the same value hash and total size (at least 2) and fit into
    // the total together; otherwise logs the failed invariant, changes nothing
    // and returns false. The parts carry no offsets: the caller asks for the
    // next part at the size it holds.
    bool append(const KeyValueResult& other);
};

Q_DECLARE_METATYPE(KeyValueResult)
