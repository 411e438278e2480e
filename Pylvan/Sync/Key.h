#pragma once

#include "Wemba/Model/Record.h"

// One key of a project store, as listed, requested or reconciled: the bytes
// exactly as the store holds them. Keys order by length first, then by their
// bytes.
#define KEY_FIELDS(F) F(key, QByteArray)

class Key : public Record<Key> {
    WEMBA_RECORD(Key, KEY_FIELDS)

public:
    explicit Key(const QByteArray& keyValue) { key(keyValue); }

    // The key's 64-bit prefix, on which difference estimation, the
    // invertible Bloom filter and listing by prefix work: its first
    // min(size, 8) bytes read big-endian as a signed number. A shorter key is
    // not padded (01 02 gives 258); the empty key gives 0.
    static long long prefix(const QByteArray& key);
};

Q_DECLARE_METATYPE(Key)
