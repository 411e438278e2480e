/*
 * Turns a value into its key, so equal values share one key.
 */
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"

#include "Wemba/Cryptography/Hash.h"

namespace ContentAddressed {

QByteArray keyFor(const QByteArray& value)
{
    return Hash::parallelKeccak_256(value);
}

} // namespace ContentAddressed
