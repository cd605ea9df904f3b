// Every test of this program logs into one temporary product folder, set before anything reads it.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    cvtest::TempProductFolder product;
    return RUN_ALL_TESTS();
}
