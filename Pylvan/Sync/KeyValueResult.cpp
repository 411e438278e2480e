/*
 * Cuts a stored value into a result from a requested offset and joins such parts again. The total
 * size tells a part from a whole value, and the hash of the whole value ties parts together.
 * from() leaves the hash empty, so a partial result is valid only after calculateHash() has been
 * given the full value.
 */
#include "Pylvan/Sync/KeyValueResult.h"

#include "Pylvan/Constants.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Logging/Log.h"

WEMBA_RECORD_DEFINE(KeyValueResult, "162b9cf60699dc399aabb9a23f96ad02")

namespace {

const Hash& valueHasher()
{
    static const Hash hash(QByteArray(PylvanConstants::valueHashSalt, int(sizeof PylvanConstants::valueHashSalt)),
                           KeyValueResult::valueHashBytes, true);
    return hash;
}

// Built during static initialisation; read-only from then on.
[[maybe_unused]] const Hash& builtAtStart = valueHasher();

} // namespace

KeyValueResult KeyValueResult::from(const QByteArray& value, const KeyOffset& keyOffset)
{
    const long long offset = keyOffset.offset();
    const long long size = value.size();
    QByteArray part;
    // For a 10-byte value, offset 4 yields 6 bytes with total 10; offset 10 or more yields no
    // bytes, and zero or negative offsets yield everything.
    if (offset <= 0)
        part = value;
    else if (offset < size)
        part = value.mid(int(offset));
    return KeyValueResult(keyOffset.key(), part, size, QByteArray());
}

QByteArray KeyValueResult::hashOf(const QByteArray& value)
{
    return valueHasher().hash(value);
}

void KeyValueResult::calculateHash(const QByteArray& value)
{
    valueHash(hashOf(value));
}

bool KeyValueResult::isComplete() const
{
    return totalValueSize() == value().size();
}

bool KeyValueResult::isValid() const
{
    if (INVARIANT_FAILED(key().isEmpty()))
        return false;
    if (INVARIANT_FAILED(totalValueSize() < value().size()))
        return false;
    if (INVARIANT_FAILED(totalValueSize() > value().size() && valueHash().isEmpty()))
        return false;
    if (valueHash().isEmpty())
        return true;
    // The hash covers the whole value, so a part cannot be checked against it yet.
    if (totalValueSize() > value().size())
        return true;
    return valueHash() == hashOf(value());
}

bool KeyValueResult::append(const KeyValueResult& other)
{
    if (INVARIANT_FAILED(!isValid() || !other.isValid()))
        return false;
    if (INVARIANT_FAILED(key() != other.key()))
        return false;
    if (INVARIANT_FAILED(valueHash().isEmpty() || valueHash() != other.valueHash()))
        return false;
    // A value under 2 bytes cannot be split into two non-empty parts.
    if (INVARIANT_FAILED(totalValueSize() < 2 || totalValueSize() != other.totalValueSize()))
        return false;
    // Summed at 64 bits: two parts of up to 2 GiB each must not overflow.
    if (qint64(value().size()) + other.value().size() > totalValueSize() &&
        _writeLogAndReturnTrue(*_log, __PRETTY_FUNCTION__, __LINE__,
                               QStringLiteral("value().size() + other.value().size() > totalValueSize()")))
        return false;
    // No offset is recorded, so callers must append parts in order; isValid() checks the hash once
    // the value is complete.
    value(value() + other.value());
    return true;
}
