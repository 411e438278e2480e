#include "Wemba/Cryptography/Cryptography.h"

#include <gtest/gtest.h>

namespace {
// libsodium must be started before the tests use it, as the daemon does at start.
class CryptographyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Cryptography::init(); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new CryptographyEnvironment);
} // namespace
