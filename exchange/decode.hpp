#pragma once
// The instruction decoder: the inverse of the encoders, for reading tile code back. A word is an
// instruction only when one of the nine forms encodes exactly that word from the decoded operands;
// every other word is data. Both directions read the one table of forms (exchange/forms.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/forms.hpp"

namespace brelvane {

// The operands of one instruction, named as the encoders name them. Registers are numbers 0-15;
// `value` is the immediate, the special register, the byte target or the word offset.
struct Instruction {
  InstructionForm form;
  std::uint8_t first = 0;  // br, setzi, put, brz, call: the register; add, shl, ld32: the destination; st32: the source
  std::uint8_t second = 0;  // add, shl: the source; ld32, st32: the base
  std::uint8_t third = 0;   // ld32, st32: the delta
  std::int64_t value = 0;

  bool operator==(const Instruction&) const = default;
};

std::optional<Instruction> decode(std::uint32_t word);

// The word re-encoded from its operands; the decoder's own check, and the tests'.
std::optional<std::uint32_t> encode(const Instruction& instruction);

// One line of assembly in the stand-in assembler's syntax ("setzi $m1, 0x58000",
// "ld32 $m2, $m1, $m3, 4"), or ".word 0x..." for a word that is no instruction.
std::string disassemble(std::uint32_t word);

}  // namespace brelvane
