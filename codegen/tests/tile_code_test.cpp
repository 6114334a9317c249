/*
 * Checks the words TileCode appends, the addresses it derives from its length, and the errors that
 * it and symbol return. Expected words are either literals or direct encoder calls; the latter
 * test the choice of encoder and operand order, not the bit layout. Failure cases also compare the
 * buffer, since a failed append must leave it as it was.
 */
#include "codegen/tile_code.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brelvane {
namespace {

using Words = std::vector<std::uint32_t>;

// Unwraps an expected word for the tables. A failed encoding is recorded as a test failure and
// yields 0, so the comparison still runs.
std::uint32_t word(std::expected<std::uint32_t, ExchangeError> encoded) {
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or(0);
}

TEST(TileCodeAddress, CountsFourBytesPerWord) {
  TileCode code;
  EXPECT_EQ(code.address(0x4C400), 0x4C400u);
  // Only the number of words matters to address, so zeros will do: 5 words are 20 bytes, or 0x14.
  for (int i = 0; i < 5; ++i) code.instruction(0);
  EXPECT_EQ(code.address(0x4C400), 0x4C414u);
}

TEST(TileCodeAddress, FailsPastThirtyTwoBits) {
  TileCode code;
  // An empty buffer adds nothing, so even the last word-aligned address is returned unchanged.
  EXPECT_EQ(code.address(0xFFFFFFFC), 0xFFFFFFFCu);
  code.instruction(0);
  EXPECT_EQ(code.address(0xFFFFFFF8), 0xFFFFFFFCu);
  // With one word in the buffer, 0xFFFFFFFC + 4 is 2^32, the first value that no longer fits.
  const auto past = code.address(0xFFFFFFFC);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "invalid tile program: generated code address overflow");
  EXPECT_TRUE(past.error().causes().empty());
}

TEST(TileCodeSetzi, LoadsAnyThirtyTwoBitConstant) {
  // The cases sit on both sides of the one-word limit. 0xFFFFF still takes one word, while
  // 0x100000 takes three although its low 12 bits are zero. 0x12345678 splits into 0x12345 and
  // 0x678, both visible in the expected words.
  const struct {
    std::uint8_t reg;
    std::uint32_t immediate;
    Words words;
  } cases[] = {
      {5, 0xFFFFF, {word(encode_setzi_m(5, 0xFFFFF))}},
      {0, 0x100000, {0x19000100, 0x4200A00C, 0x22000000}},
      {3, 0x12345678, {0x19312345, 0x4233A00C, 0x22330678}},
      {0, 0xFFFFFFFF, {0x190FFFFF, 0x4200A00C, 0x22000FFF}},
      {15, 0, {word(encode_setzi_m(15, 0))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.immediate);
    TileCode code;
    ASSERT_TRUE(code.setzi(c.reg, c.immediate).has_value());
    EXPECT_EQ(code.words, c.words);
  }
}

TEST(TileCodeSetzi, BadRegisterAppendsNothing) {
  // One value takes the single-word path and the other the three-word path; both must fail on the
  // first word.
  for (const std::uint32_t immediate : {1u, 0x12345678u}) {
    TileCode code;
    // A word already in the buffer shows that failure neither adds to the contents nor clears
    // them.
    code.instruction(7);
    const auto loaded = code.setzi(16, immediate);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "exchange encoding failed: exchange schedule is not encodable: setzi operand");
    EXPECT_EQ(code.words, Words{7});
  }
}

TEST(TileCodeJump, LoadsRegisterZeroAndBranches) {
  // The length of a jump depends on its target: two words here, four from 0x100000 upwards.
  TileCode near;
  ASSERT_TRUE(near.jump(0x4C100).has_value());
  EXPECT_EQ(near.words, (Words{0x1904C100, 0x43000000}));

  TileCode far;
  ASSERT_TRUE(far.jump(0x100000).has_value());
  EXPECT_EQ(far.words, (Words{0x19000100, 0x4200A00C, 0x22000000, 0x43000000}));
}

// Distinct operands in every position, so a swapped argument shows.
TEST(TileCodeAppend, EachFormPassesItsOperandsInOrder) {
  TileCode code;
  code.instruction(0x41800003);
  ASSERT_TRUE(code.put_special(167, 15).has_value());
  ASSERT_TRUE(code.add_immediate(1, 2, -3).has_value());
  ASSERT_TRUE(code.brz(4, 0x4C200).has_value());
  // In the expected 0x18A13040, return register 10 appears as the digit A and the target as
  // 0x4C100 / 4 = 0x13040.
  ASSERT_TRUE(code.call(0x4C100, 10).has_value());
  ASSERT_TRUE(code.ld32(1, 2, 3, 4).has_value());
  ASSERT_TRUE(code.st32(5, 6, 7, 8).has_value());
  EXPECT_EQ(code.words, (Words{0x41800003, 0x43F080A7, word(encode_add_m_immediate(1, 2, -3)),
                               word(encode_brz_m_immediate(4, 0x4C200)), 0x18A13040,
                               word(encode_ld32_m_immediate(1, 2, 3, 4)), word(encode_st32_m_immediate(5, 6, 7, 8))}));
}

TEST(TileCodeAppend, EncoderFailureAppendsNothingAndIsTheCause) {
  TileCode code;
  const auto called = code.call(0x4C102, 10);
  ASSERT_FALSE(called.has_value());
  EXPECT_EQ(called.error().kind(), CodegenError::Kind::Exchange);
  EXPECT_EQ(called.error().message(), "exchange encoding failed: exchange schedule is not encodable: call operand");
  // The cause is the encoder's text without the prefix that message() adds.
  EXPECT_EQ(called.error().causes(), std::vector<std::string>{"exchange schedule is not encodable: call operand"});
  EXPECT_TRUE(code.words.empty());
}

TEST(CodegenSymbol, LooksUpExactName) {
  const SymbolTable symbols{{"tarnwick_static_complete", 0x4C200}};
  EXPECT_EQ(symbol(symbols, "tarnwick_static_complete"), 0x4C200u);
  // These differ from the stored name in case, by a missing last letter and by an extra one, which
  // rules out case-insensitive and prefix matches.
  for (const char* name : {"Tarnwick_static_complete", "tarnwick_static_complet", "tarnwick_static_completes"}) {
    const auto found = symbol(symbols, name);
    ASSERT_FALSE(found.has_value()) << name;
    EXPECT_EQ(found.error().kind(), CodegenError::Kind::Invalid);
    EXPECT_EQ(found.error().message(), std::string("invalid tile program: missing runtime symbol ") + name);
    EXPECT_TRUE(found.error().causes().empty());
  }
}

}  // namespace
}  // namespace brelvane
