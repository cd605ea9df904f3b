// The default folders of the settings live under the product folder: every test of this
// program sees the same temporary one, set before anything reads it.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    cvtest::TempProductFolder product;
    return RUN_ALL_TESTS();
}
