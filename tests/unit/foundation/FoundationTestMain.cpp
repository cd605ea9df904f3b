// Every test of this program runs with its own product folder, set before anything reads it.
// A death test's child process shares its parent's folder, so both write the same log.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

int main(int argc, char** argv)
{
    bool deathTestChild = false;
    for (int i = 1; i < argc; ++i)
        deathTestChild |= std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test");
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<cvtest::TempProductFolder> product;
    if (!deathTestChild)
        product.emplace();
    return RUN_ALL_TESTS();
}
