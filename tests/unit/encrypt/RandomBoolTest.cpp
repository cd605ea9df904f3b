#include "foundation/encrypt/RandomBool.h"

#include <gtest/gtest.h>

namespace {

TEST(RandomBool, GivesBothAnswers)
{
    // 200 tosses of a fair coin all alike happen once in 2^199 runs.
    int heads = 0;
    for (int i = 0; i < 200; ++i)
        heads += randomBool();
    EXPECT_GT(heads, 0);
    EXPECT_LT(heads, 200);
}

} // namespace
