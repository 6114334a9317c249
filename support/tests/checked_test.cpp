/*
 * Pins 32-bit checked arithmetic at its limits: the last result that fits comes back as a value,
 * and one step further the result tests false.
 */
#include "support/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace brelvane {
namespace {

TEST(Checked, AddSubMulNarrowAtTheirLimits) {
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFFEu, 1u), 0xFFFFFFFFu);
  EXPECT_FALSE(checked_add<std::uint32_t>(0xFFFFFFFFu, 1u));
  EXPECT_EQ(checked_sub<std::uint32_t>(5u, 5u), 0u);
  EXPECT_FALSE(checked_sub<std::uint32_t>(4u, 5u));
  EXPECT_EQ(checked_mul<std::uint32_t>(0x1FFFFFFFu, 8u), 0xFFFFFFF8u);
  // 0x20000000 * 8 is 2^32, one past the largest value.
  EXPECT_FALSE(checked_mul<std::uint32_t>(0x20000000u, 8u));
  EXPECT_EQ((checked_narrow<std::uint32_t, std::uint64_t>(0xFFFFFFFFull)), 0xFFFFFFFFu);
  EXPECT_FALSE((checked_narrow<std::uint32_t, std::uint64_t>(0x100000000ull)));
}

}  // namespace
}  // namespace brelvane
