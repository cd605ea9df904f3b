/*
 * Checks MemBuffer's byte handling. Resizing keeps the leading bytes, fills any growth with zeros
 * and never brings back bytes that were cut. Copies are independent, a moved-from buffer is left
 * empty, and the size-only constructor gives zeroed bytes.
 */
#include "foundation/encrypt/MemBuffer.h"

#include <gtest/gtest.h>

namespace {

TEST(MemBuffer, GrowingKeepsTheBytesAndZeroesTheNewOnes)
{
    MemBuffer<0> buffer("abc", 3);
    buffer.resize(6);
    EXPECT_EQ(buffer.view(), std::string_view("abc\0\0\0", 6));
    buffer.resize(2);
    EXPECT_EQ(buffer.view(), "ab");
    buffer.resize(4);
    EXPECT_EQ(buffer.view(), std::string_view("ab\0\0", 4)) << "bytes cut off do not come back";
}

TEST(MemBuffer, CopiesOwnTheirBytes)
{
    MemBuffer<1> original("xyz", 3);
    MemBuffer<1> copy = original;
    copy.data()[0] = 'X';
    EXPECT_EQ(original.view(), "xyz");
    EXPECT_EQ(copy.view(), "Xyz");
    MemBuffer<1> moved = std::move(copy);
    EXPECT_EQ(moved.view(), "Xyz");
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(MemBuffer<0>(5).view(), std::string_view("\0\0\0\0\0", 5));
}

} // namespace
