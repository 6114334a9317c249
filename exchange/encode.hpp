#pragma once
// The IPU21 instruction encoder: the nine instruction forms the generated code uses. Each checked
// encoder tests its operands against the widths of the form's fields (exchange/forms.hpp) and
// either returns the instruction word or names the operand that does not fit; no field can spill
// into another.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/forms.hpp"

namespace brelvane {

// The encoder's error: the operand of an instruction form that does not fit its field.
class ExchangeError {
 public:
  // `operand` must be a static text: the error keeps only a view of it.
  static constexpr ExchangeError schedule(std::string_view operand) { return ExchangeError(operand); }

  constexpr std::string_view operand() const { return operand_; }

  std::string message() const;
  // The encoder's errors are leaves: no cause below them.
  std::vector<std::string> causes() const { return {}; }

  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  constexpr explicit ExchangeError(std::string_view operand) : operand_(operand) {}

  std::string_view operand_;
};

// The word of an instruction: its form's fixed bits with each operand placed in its field. The
// immediate is checked before the registers, so it is the operand named when both are bad.
constexpr std::expected<std::uint32_t, ExchangeError> encode(const Instruction& instruction) {
  const FormLayout& layout = form_layout(instruction.form);
  const std::span<const OperandField> fields = layout.fields();
  const AssemblyOperands& values = instruction.operands;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].kind != OperandKind::Register && !fields[i].fits(values[i]))
      return std::unexpected(ExchangeError::schedule(layout.immediate_text));
  }
  std::uint32_t word = layout.fixed;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].fits(values[i])) return std::unexpected(ExchangeError::schedule(layout.text));
    word |= fields[i].place(values[i]);
  }
  return word;
}

// Unchecked word builders under the checked br and setzi encoders; meaningless for operands that
// do not fit, so only the checked encoders call them.
constexpr std::uint32_t br_m(std::uint8_t reg) {
  const FormLayout& br = form_layout(InstructionForm::Br);
  return br.fixed | br.operands[0].place(reg);
}
constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  const FormLayout& setzi = form_layout(InstructionForm::Setzi);
  return setzi.fixed | setzi.operands[0].place(reg) | setzi.operands[1].place(immediate);
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  return encode({InstructionForm::Br, {reg}});
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return encode({InstructionForm::Setzi, {reg, immediate}});
}

// Every special-register number encodes; only the source register is checked.
constexpr std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  return encode({InstructionForm::Put, {special, reg}});
}

// The immediate is stored as the low 16 bits of its two's-complement form: -8 becomes 0xFFF8.
constexpr std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination,
                                                                             std::uint8_t source,
                                                                             std::int32_t immediate) {
  return encode({InstructionForm::Add, {destination, source, immediate}});
}

// Targets are absolute byte addresses; the word holds the word address.
constexpr std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                             std::uint32_t target_address) {
  return encode({InstructionForm::Brz, {reg, target_address}});
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_shl_m_immediate(std::uint8_t destination,
                                                                             std::uint8_t source,
                                                                             std::uint16_t immediate) {
  return encode({InstructionForm::Shl, {destination, source, immediate}});
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                              std::uint32_t target_address) {
  return encode({InstructionForm::Call, {return_register, target_address}});
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination,
                                                                              std::uint8_t base, std::uint8_t delta,
                                                                              std::uint16_t word_offset) {
  return encode({InstructionForm::Ld32, {destination, base, delta, word_offset}});
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                              std::uint8_t delta,
                                                                              std::uint16_t word_offset) {
  return encode({InstructionForm::St32, {source, base, delta, word_offset}});
}

}  // namespace brelvane
