// main() for test programs that run the code in-process: every test logs into one temporary
// product folder, set before anything reads it, and never into the machine's own.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    cvtest::TempProductFolder product;
    return RUN_ALL_TESTS();
}
