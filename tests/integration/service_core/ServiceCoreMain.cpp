// The service reads its configuration and writes its log below this program's product folder.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    cvtest::TempProductFolder product;
    return RUN_ALL_TESTS();
}
