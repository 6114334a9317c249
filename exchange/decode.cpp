#include "exchange/decode.hpp"

#include <fmt/format.h>

#include "exchange/encode.hpp"

namespace brelvane {

namespace {

// The register operands fill `first`, `second` and `third` in assembly order; the one other
// operand of a form is `value`.
Instruction from_operands(const FormLayout& layout, const OperandValues& values) {
  Instruction instruction{layout.form};
  std::uint8_t* registers[] = {&instruction.first, &instruction.second, &instruction.third};
  std::size_t next = 0;
  for (std::size_t i = 0; i < layout.count; ++i) {
    if (layout.operands[i].kind == OperandKind::Register) {
      *registers[next++] = static_cast<std::uint8_t>(values[i]);
    } else {
      instruction.value = values[i];
    }
  }
  return instruction;
}

OperandValues to_operands(const Instruction& instruction) {
  const FormLayout& layout = form_layout(instruction.form);
  const std::uint8_t registers[] = {instruction.first, instruction.second, instruction.third};
  OperandValues values{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < layout.count; ++i) {
    values[i] = layout.operands[i].kind == OperandKind::Register ? registers[next++] : instruction.value;
  }
  return values;
}

std::string operand_text(const OperandField& field, std::int64_t value) {
  if (field.kind == OperandKind::Register) return fmt::format("$m{}", value);
  return field.hex ? fmt::format("0x{:x}", value) : fmt::format("{}", value);
}

}  // namespace

std::optional<std::uint32_t> encode(const Instruction& instruction) {
  const auto word = encode_form(instruction.form, to_operands(instruction));
  if (!word) return std::nullopt;
  return *word;
}

std::optional<Instruction> decode(std::uint32_t word) {
  for (const FormLayout& layout : instruction_forms) {
    if (!layout.matches(word)) continue;
    OperandValues values{};
    for (std::size_t i = 0; i < layout.count; ++i) values[i] = layout.operands[i].read(word);
    return from_operands(layout, values);
  }
  return std::nullopt;
}

std::string disassemble(std::uint32_t word) {
  const std::optional<Instruction> instruction = decode(word);
  if (!instruction) return fmt::format(".word 0x{:08x}", word);
  const FormLayout& layout = form_layout(instruction->form);
  const OperandValues values = to_operands(*instruction);
  std::string text(layout.mnemonic);
  for (std::size_t i = 0; i < layout.count; ++i) {
    text += i == 0 ? " " : ", ";
    text += operand_text(layout.operands[i], values[i]);
  }
  return text;
}

}  // namespace brelvane
