// Every test of this program sees the same temporary product folder (log, default folders).
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    cvtest::TempProductFolder product;
    return RUN_ALL_TESTS();
}
