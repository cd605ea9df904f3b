#include "tests/unit/encrypt/EncryptTestSupport.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace enctest {

namespace {

// The log goes to a product folder of the test run's own.
class EncryptEnvironment : public ::testing::Environment {
    void SetUp() override { m_product.emplace(); }
    void TearDown() override { m_product.reset(); }
    std::optional<cvtest::TempProductFolder> m_product;
};

[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new EncryptEnvironment);

} // namespace

std::string testBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

} // namespace enctest
