/*
 * Reads an instruction word back into a form and its operands, and renders it as assembly text.
 */
#include "exchange/decode.hpp"

#include <fmt/format.h>

namespace brelvane {

namespace {

// Hexadecimal fields in the table are all unsigned or targets, so a negative value such as -8 is
// printed in decimal.
std::string operand_text(const OperandField& field, std::int64_t value) {
  if (field.kind == OperandKind::Register) return fmt::format("$m{}", value);
  return field.hex ? fmt::format("0x{:x}", value) : fmt::format("{}", value);
}

}  // namespace

// At most one form matches a word, so table order does not matter. Operand slots past the form's
// count stay zero, which whole-instruction comparison relies on.
std::optional<Instruction> decode(std::uint32_t word) {
  for (const FormLayout& layout : instruction_forms) {
    if (!layout.matches(word)) continue;
    Instruction instruction{layout.form};
    for (std::size_t i = 0; i < layout.count; ++i) instruction.operands[i] = layout.operands[i].read(word);
    return instruction;
  }
  return std::nullopt;
}

std::string disassemble(std::uint32_t word) {
  const std::optional<Instruction> instruction = decode(word);
  if (!instruction) return fmt::format(".word 0x{:08x}", word);
  const FormLayout& layout = form_layout(instruction->form);
  std::string text(layout.mnemonic);
  for (std::size_t i = 0; i < layout.count; ++i) {
    text += i == 0 ? " " : ", ";
    text += operand_text(layout.operands[i], instruction->operands[i]);
  }
  return text;
}

}  // namespace brelvane
