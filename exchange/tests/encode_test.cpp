/*
 * Pins the exchange instruction encoders to exact 32-bit words and exact error texts. Each encoder
 * test builds a table of calls, favouring the edges of the operand ranges; the calls run while the
 * table is built, and check then compares each result with the word or message beside it. The
 * static assertions put some of the same encoders through the compiler, and the last test covers
 * the error type by itself.
 */
#include "exchange/encode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace brelvane {
namespace {

// The encoders are usable in constant expressions.
static_assert(encode_br_m(0) == 0x43000000u);
static_assert(encode_setzi_m(0, 0x4C100) == 0x1904C100u);
// Refusal must work at compile time too: 2 is not a multiple of four, so it cannot be a call
// target.
static_assert(!encode_call_m_immediate(0, 2).has_value());

// One encoder call and what it must give: the word, or the whole error message.
struct EncodeCase {
  const char* name;
  std::expected<std::uint32_t, ExchangeError> got;
  std::expected<std::uint32_t, std::string> want;
};

// The std::unexpected wrapper selects the error side of want; a bare number in a row becomes the
// expected word.
std::unexpected<std::string> fails(std::string message) { return std::unexpected(std::move(message)); }

void check(const std::vector<EncodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.has_value()) {
      // A failure here returns from check, so the reads of *c.got below never touch a result that
      // holds an error. It also skips the table's remaining rows.
      ASSERT_TRUE(c.got.has_value()) << c.got.error().message();
      EXPECT_EQ(*c.got, *c.want) << std::hex << "got 0x" << *c.got << " want 0x" << *c.want;
    } else {
      ASSERT_FALSE(c.got.has_value()) << std::hex << "got word 0x" << *c.got;
      EXPECT_EQ(c.got.error().message(), c.want.error());
      EXPECT_TRUE(c.got.error().causes().empty());
    }
  }
}

// The register sits in bits 23-20, so 15 gives 0xF00000. 16 would spill into bit 24 and must be
// refused, not masked.
TEST(ExchangeEncode, Br) {
  check({
      {"register 0", encode_br_m(0), 0x43000000u},
      {"register 15", encode_br_m(15), 0x43F00000u},
      {"register 16", encode_br_m(16), fails("exchange schedule is not encodable: branch register")},
      {"register 255", encode_br_m(255), fails("exchange schedule is not encodable: branch register")},
  });
}

// The immediate fills the low 20 bits; 0x100000 would run into the register field.
TEST(ExchangeEncode, Setzi) {
  const auto bad = fails("exchange schedule is not encodable: setzi operand");
  check({
      {"register 0 immediate 0x4C100", encode_setzi_m(0, 0x4C100), 0x1904C100u},
      {"register 8 immediate 1", encode_setzi_m(8, 1), 0x19800001u},
      {"register 15 immediate 0xFFFFF", encode_setzi_m(15, 0xFFFFF), 0x19FFFFFFu},
      {"immediate 0x100000", encode_setzi_m(0, 0x100000), bad},
      {"immediate 0xFFFFFFFF", encode_setzi_m(0, 0xFFFFFFFFu), bad},
      {"register 16", encode_setzi_m(16, 0), bad},
  });
}

// The special number takes the low 8 bits (167 is 0xA7). Bit 15 tells these words from br, which
// has the same top byte.
TEST(ExchangeEncode, PutSpecial) {
  check({
      {"special 167 register 15", encode_put_special_m(167, 15), 0x43F080A7u},
      {"special 255 register 0", encode_put_special_m(255, 0), 0x430080FFu},
      {"special 0 register 0", encode_put_special_m(0, 0), 0x43008000u},
      {"register 16", encode_put_special_m(0, 16), fails("exchange schedule is not encodable: put source register")},
  });
}

// The immediate is 16-bit two's complement: -8 becomes 0xFFF8, with no sign bits leaking into the
// register fields. The last row fixes the order of the checks: when both are bad, the immediate is
// reported.
TEST(ExchangeEncode, Add) {
  const auto bad_immediate = fails("exchange schedule is not encodable: add immediate operand");
  const auto bad_register = fails("exchange schedule is not encodable: add register operand");
  check({
      {"11 11 -8", encode_add_m_immediate(11, 11, -8), 0x22BBFFF8u},
      {"0 0 -1", encode_add_m_immediate(0, 0, -1), 0x2200FFFFu},
      // The source goes in bits 23-20, the destination in bits 19-16.
      {"destination 15 source 0 -32768", encode_add_m_immediate(15, 0, -32768), 0x220F8000u},
      {"destination 0 source 15 32767", encode_add_m_immediate(0, 15, 32767), 0x22F07FFFu},
      {"immediate 32768", encode_add_m_immediate(0, 0, 32768), bad_immediate},
      {"immediate -32769", encode_add_m_immediate(0, 0, -32769), bad_immediate},
      {"immediate INT32_MIN", encode_add_m_immediate(0, 0, INT32_MIN), bad_immediate},
      {"destination 16", encode_add_m_immediate(16, 0, 0), bad_register},
      {"source 16", encode_add_m_immediate(0, 16, 0), bad_register},
      {"register and immediate both bad", encode_add_m_immediate(16, 16, 40000), bad_immediate},
  });
}

// The byte address is stored divided by four in 19 bits: 0x4C200 becomes 0x13080, and 0x1FFFFC
// fills the field as 0x7FFFF.
TEST(ExchangeEncode, Brz) {
  const auto bad = fails("exchange schedule is not encodable: brz operand");
  check({
      {"register 0 target 0x4C200", encode_brz_m_immediate(0, 0x4C200), 0x13013080u},
      {"register 15 target 0x1FFFFC", encode_brz_m_immediate(15, 0x1FFFFC), 0x13F7FFFFu},
      {"target 0", encode_brz_m_immediate(0, 0), 0x13000000u},
      {"target 0x200000", encode_brz_m_immediate(0, 0x200000), bad},
      {"target 2", encode_brz_m_immediate(0, 2), bad},
      {"register 16", encode_brz_m_immediate(16, 0x4C200), bad},
  });
}

// Bits 15-12 hold a fixed 0xA, above a 12-bit immediate that ends at 4095.
TEST(ExchangeEncode, ShiftLeft) {
  const auto bad = fails("exchange schedule is not encodable: shift-left operand");
  check({
      {"5 5 12", encode_shl_m_immediate(5, 5, 12), 0x4255A00Cu},
      {"destination 15 source 0 4095", encode_shl_m_immediate(15, 0, 4095), 0x420FAFFFu},
      {"immediate 4096", encode_shl_m_immediate(0, 0, 4096), bad},
      {"destination 16", encode_shl_m_immediate(16, 0, 0), bad},
      {"source 16", encode_shl_m_immediate(0, 16, 0), bad},
  });
}

// Targets are stored as in brz: 0x4C100 / 4 is 0x13040. 0x4C102 is in range, but the division
// would lose its low bits.
TEST(ExchangeEncode, Call) {
  const auto bad = fails("exchange schedule is not encodable: call operand");
  check({
      {"register 10 target 0x4C100", encode_call_m_immediate(10, 0x4C100), 0x18A13040u},
      {"register 15 target 0x1FFFFC", encode_call_m_immediate(15, 0x1FFFFC), 0x18F7FFFFu},
      {"target 0x200000", encode_call_m_immediate(0, 0x200000), bad},
      {"target 0x4C102", encode_call_m_immediate(0, 0x4C102), bad},
      {"register 16", encode_call_m_immediate(16, 0x4C100), bad},
  });
}

TEST(ExchangeEncode, Load32) {
  const auto bad = fails("exchange schedule is not encodable: ld32 operand");
  check({
      {"0 11 15 0", encode_ld32_m_immediate(0, 11, 15, 0), 0x01B0F000u},
      // Base first (bits 23-20), then the loaded register, the delta, the offset.
      {"destination 15 base 0 delta 1 offset 4095", encode_ld32_m_immediate(15, 0, 1, 4095), 0x010F1FFFu},
      {"destination 16", encode_ld32_m_immediate(16, 0, 0, 0), bad},
      {"base 16", encode_ld32_m_immediate(0, 16, 0, 0), bad},
      {"delta 16", encode_ld32_m_immediate(0, 0, 16, 0), bad},
      {"offset 4096", encode_ld32_m_immediate(0, 0, 0, 4096), bad},
  });
}

// The source takes bits 19-16, after the base, so argument and field order differ: source 15 with
// base 0 gives 0x4F0F1FFF, not 0x4FF01FFF.
TEST(ExchangeEncode, Store32) {
  const auto bad = fails("exchange schedule is not encodable: st32 operand");
  check({
      {"0 11 15 0", encode_st32_m_immediate(0, 11, 15, 0), 0x4FB0F000u},
      {"source 15 base 0 delta 1 offset 4095", encode_st32_m_immediate(15, 0, 1, 4095), 0x4F0F1FFFu},
      {"source 16", encode_st32_m_immediate(16, 0, 0, 0), bad},
      {"base 16", encode_st32_m_immediate(0, 16, 0, 0), bad},
      {"delta 16", encode_st32_m_immediate(0, 0, 16, 0), bad},
      {"offset 4096", encode_st32_m_immediate(0, 0, 0, 4096), bad},
  });
}

// Unlike the tables, this also checks that operand() returns the text without the prefix message()
// adds.
TEST(ExchangeErrorText, NamesTheOperandAndHasNoCause) {
  const ExchangeError error = ExchangeError::schedule("brz operand");
  EXPECT_EQ(error.operand(), "brz operand");
  EXPECT_EQ(error.message(), "exchange schedule is not encodable: brz operand");
  EXPECT_TRUE(error.causes().empty());
}

}  // namespace
}  // namespace brelvane
