#pragma once
// The instruction decoder: the inverse of the encoders, for reading tile code back. A word is an
// instruction only when one of the nine forms encodes exactly that word from the decoded operands;
// every other word is data. Both directions read the one table of forms (exchange/forms.hpp) and
// share its one shape of an instruction, `Instruction`, whose operands are in assembly order.

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/forms.hpp"

namespace brelvane {

std::optional<Instruction> decode(std::uint32_t word);

// One line of assembly in the stand-in assembler's syntax ("setzi $m1, 0x58000",
// "ld32 $m2, $m1, $m3, 4"), or ".word 0x..." for a word that is no instruction.
std::string disassemble(std::uint32_t word);

}  // namespace brelvane
