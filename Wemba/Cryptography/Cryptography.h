#pragma once

namespace Cryptography {
// Starts the cryptographic library; call once at process start, before any other
// operation of this module. Throws RuntimeException when it cannot start.
void init();
} // namespace Cryptography
