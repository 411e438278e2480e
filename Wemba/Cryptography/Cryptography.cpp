/*
 * Starts libsodium; a repeated init() passes, because sodium_init then returns 1, not -1.
 */
#include "Wemba/Cryptography/Cryptography.h"

#include "Wemba/Logging/RuntimeException.h"

#include <sodium.h>

namespace Cryptography {
void init()
{
    if (sodium_init() == -1)
        throw RuntimeException("Could not initialize cryptography system", {}, HERE);
}
} // namespace Cryptography
