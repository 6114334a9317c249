/*
 * Checks that encoder, decoder and disassembler agree on the shared table of forms. Chosen edge
 * values go from instruction to word and back, and pseudo-random words go the other way. Further
 * cases cover operands that must be refused and words that must stay data, and the last test
 * examines the table itself.
 */
#include "exchange/decode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "exchange/encode.hpp"

namespace brelvane {
namespace {

using F = InstructionForm;

// Every form at the edges of each of its fields, with the text it disassembles to.
TEST(Decode, EveryFormRoundTripsAtTheEdgesOfItsFields) {
  struct Case {
    Instruction instruction;
    const char* text;
  };
  // The largest target, 0x1FFFFC, is 4 times 0x7FFFF, the top of a 19-bit field. Unequal register
  // pairs such as 0 and 15 expose swapped source and destination fields.
  const Case cases[] = {
      {{F::Br, {0}}, "br $m0"},
      {{F::Br, {15}}, "br $m15"},
      {{F::Setzi, {0, 0}}, "setzi $m0, 0x0"},
      {{F::Setzi, {15, 0xFFFFF}}, "setzi $m15, 0xfffff"},
      {{F::Put, {0, 0}}, "put 0, $m0"},
      {{F::Put, {255, 15}}, "put 255, $m15"},
      {{F::Add, {0, 15, -32768}}, "add $m0, $m15, -32768"},
      {{F::Add, {15, 0, 32767}}, "add $m15, $m0, 32767"},
      {{F::Add, {2, 3, -8}}, "add $m2, $m3, -8"},
      {{F::Brz, {0, 0}}, "brz $m0, 0x0"},
      {{F::Brz, {15, 0x1FFFFC}}, "brz $m15, 0x1ffffc"},
      {{F::Shl, {0, 15, 0}}, "shl $m0, $m15, 0"},
      {{F::Shl, {15, 0, 4095}}, "shl $m15, $m0, 4095"},
      {{F::Call, {10, 0x4C200}}, "call $m10, 0x4c200"},
      {{F::Call, {15, 0x1FFFFC}}, "call $m15, 0x1ffffc"},
      {{F::Ld32, {0, 15, 0, 0}}, "ld32 $m0, $m15, $m0, 0"},
      {{F::Ld32, {15, 0, 15, 4095}}, "ld32 $m15, $m0, $m15, 4095"},
      {{F::St32, {3, 1, 3, 0}}, "st32 $m3, $m1, $m3, 0"},
      {{F::St32, {15, 15, 15, 4095}}, "st32 $m15, $m15, $m15, 4095"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto word = encode(c.instruction);
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(decode(*word), c.instruction);
    EXPECT_EQ(disassemble(*word), c.text);
  }
  // The decoder agrees with the encoders the generator uses.
  EXPECT_EQ(disassemble(*encode_setzi_m(1, 0x58000)), "setzi $m1, 0x58000");
  EXPECT_EQ(disassemble(*encode_st32_m_immediate(2, 1, 3, 1)), "st32 $m2, $m1, $m3, 1");
}

TEST(Decode, OperandsBeyondAFieldDoNotEncode) {
  // Most values lie one step past a limit: 0x200000 / 4 is 0x80000, which needs a twentieth bit.
  // Target 2 is in range but not a multiple of 4, and -4 is a multiple but negative.
  const Instruction beyond[] = {
      {F::Br, {16}},
      {F::Setzi, {0, 0x100000}},
      {F::Put, {256, 0}},
      {F::Add, {0, 0, 32768}},
      {F::Add, {0, 0, -32769}},
      {F::Brz, {0, 0x200000}},
      {F::Brz, {0, 2}},
      {F::Shl, {0, 0, 4096}},
      {F::Call, {0, -4}},
      {F::Ld32, {0, 0, 16, 0}},
      {F::St32, {0, 0, 0, 4096}},
  };
  for (const Instruction& instruction : beyond) EXPECT_FALSE(encode(instruction).has_value());
}

TEST(Decode, WordsThatNoFormEncodesAreData) {
  // Several words are one bit away from a form: 0x43000001 sets a bit that br fixes at 0,
  // 0x43008100 sets bit 8 outside put's fields, and 0x13080000 sets bit 19, which brz keeps clear.
  for (std::uint32_t word :
       {0x00000000u, 0xFFFFFFFFu, 0x43000001u, 0x43008100u, 0x13080000u, 0x18F80000u, 0x4200B000u, 0x1A000000u}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(decode(word).has_value());
    EXPECT_EQ(disassemble(word), fmt::format(".word 0x{:08x}", word));
  }
}

TEST(Decode, EveryDecodedWordEncodesBackToItself) {
  std::mt19937 random(7);
  int decoded = 0;
  for (int n = 0; n < 200000; ++n) {
    // Top bytes of the nine forms, so that most draws are candidates.
    static constexpr std::uint32_t tops[] = {0x43, 0x19, 0x22, 0x13, 0x42, 0x18, 0x01, 0x4F, 0x00};
    // Br and put share 0x43, and 0x00 belongs to no form, so some draws must fail to decode.
    const std::uint32_t word = (tops[random() % 9] << 24) | (random() & 0xFFFFFF);
    if (std::optional<Instruction> instruction = decode(word)) {
      ++decoded;
      EXPECT_EQ(encode(*instruction), word);
    }
  }
  // Guards against a loop that passes because almost nothing decoded. Setzi, add, ld32 and st32
  // fix only their top byte, so about 4/9 of the draws, some 89000, decode through them alone.
  EXPECT_GT(decoded, 10000);
}

// Two forms could both claim a word only if their fixed bits agreed wherever both are fixed; the
// table keeps every pair apart, so a word is at most one instruction.
TEST(Forms, NoWordIsAnInstructionOfTwoForms) {
  for (const FormLayout& a : instruction_forms) {
    for (const FormLayout& b : instruction_forms) {
      if (a.form == b.form) continue;
      // For br and put, bit 15 is fixed in both and differs: 0x43000000 ^ 0x43008000 leaves
      // 0x8000.
      const std::uint32_t fixed_in_both = ~a.variable_bits() & ~b.variable_bits();
      EXPECT_NE((a.fixed ^ b.fixed) & fixed_in_both, 0u) << a.mnemonic << " and " << b.mnemonic;
    }
  }
  for (std::size_t i = 0; i < instruction_forms.size(); ++i) {
    const FormLayout& layout = instruction_forms[i];
    // `form_layout` uses the enum value as the index, so a misplaced row would describe another
    // form.
    EXPECT_EQ(static_cast<std::size_t>(layout.form), i) << layout.mnemonic;
    // `matches` clears the variable bits before comparing, so a fixed bit inside a field would
    // keep the form from ever matching.
    EXPECT_EQ(layout.fixed & layout.variable_bits(), 0u) << layout.mnemonic;
  }
}

}  // namespace
}  // namespace brelvane
