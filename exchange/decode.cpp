#include "exchange/decode.hpp"

#include <fmt/format.h>

#include <limits>

#include "exchange/encode.hpp"

namespace brelvane {

namespace {

std::uint8_t field(std::uint32_t word, unsigned shift) { return static_cast<std::uint8_t>((word >> shift) & 0xF); }

// The operands each form would have, read from the fields of `word`; the encoder then decides.
std::optional<Instruction> candidate(std::uint32_t word) {
  const std::uint8_t a = field(word, 20), b = field(word, 16), c = field(word, 12);
  switch (word >> 24) {
    case 0x43:
      if ((word & 0x8000) != 0) return Instruction{InstructionForm::Put, a, 0, 0, word & 0xFF};
      return Instruction{InstructionForm::Br, a};
    case 0x19:
      return Instruction{InstructionForm::Setzi, a, 0, 0, word & 0xFFFFF};
    case 0x22:
      return Instruction{InstructionForm::Add, b, a, 0, static_cast<std::int16_t>(word & 0xFFFF)};
    case 0x13:
      return Instruction{InstructionForm::Brz, a, 0, 0, std::int64_t{word & 0x7FFFF} * 4};
    case 0x42:
      return Instruction{InstructionForm::Shl, b, a, 0, word & 0xFFF};
    case 0x18:
      return Instruction{InstructionForm::Call, a, 0, 0, std::int64_t{word & 0x7FFFF} * 4};
    case 0x01:
      return Instruction{InstructionForm::Ld32, b, a, c, word & 0xFFF};
    case 0x4F:
      return Instruction{InstructionForm::St32, b, a, c, word & 0xFFF};
    default:
      return std::nullopt;
  }
}

template <class T>
bool fits(std::int64_t value) {
  return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
}

std::string reg(std::uint8_t number) { return fmt::format("$m{}", number); }

}  // namespace

std::optional<std::uint32_t> encode(const Instruction& i) {
  std::expected<std::uint32_t, ExchangeError> word = std::unexpected(ExchangeError::schedule("operand"));
  const std::int64_t v = i.value;
  switch (i.form) {
    case InstructionForm::Br:
      word = encode_br_m(i.first);
      break;
    case InstructionForm::Setzi:
      if (fits<std::uint32_t>(v)) word = encode_setzi_m(i.first, static_cast<std::uint32_t>(v));
      break;
    case InstructionForm::Put:
      if (fits<std::uint8_t>(v)) word = encode_put_special_m(static_cast<std::uint8_t>(v), i.first);
      break;
    case InstructionForm::Add:
      if (fits<std::int32_t>(v)) word = encode_add_m_immediate(i.first, i.second, static_cast<std::int32_t>(v));
      break;
    case InstructionForm::Brz:
      if (fits<std::uint32_t>(v)) word = encode_brz_m_immediate(i.first, static_cast<std::uint32_t>(v));
      break;
    case InstructionForm::Shl:
      if (fits<std::uint16_t>(v)) word = encode_shl_m_immediate(i.first, i.second, static_cast<std::uint16_t>(v));
      break;
    case InstructionForm::Call:
      if (fits<std::uint32_t>(v)) word = encode_call_m_immediate(i.first, static_cast<std::uint32_t>(v));
      break;
    case InstructionForm::Ld32:
      if (fits<std::uint16_t>(v))
        word = encode_ld32_m_immediate(i.first, i.second, i.third, static_cast<std::uint16_t>(v));
      break;
    case InstructionForm::St32:
      if (fits<std::uint16_t>(v))
        word = encode_st32_m_immediate(i.first, i.second, i.third, static_cast<std::uint16_t>(v));
      break;
  }
  if (!word) return std::nullopt;
  return *word;
}

std::optional<Instruction> decode(std::uint32_t word) {
  std::optional<Instruction> found = candidate(word);
  if (!found || encode(*found) != word) return std::nullopt;
  return found;
}

std::string disassemble(std::uint32_t word) {
  const std::optional<Instruction> i = decode(word);
  if (!i) return fmt::format(".word 0x{:08x}", word);
  switch (i->form) {
    case InstructionForm::Br:
      return "br " + reg(i->first);
    case InstructionForm::Setzi:
      return fmt::format("setzi {}, 0x{:x}", reg(i->first), i->value);
    case InstructionForm::Put:
      return fmt::format("put {}, {}", i->value, reg(i->first));
    case InstructionForm::Add:
      return fmt::format("add {}, {}, {}", reg(i->first), reg(i->second), i->value);
    case InstructionForm::Brz:
      return fmt::format("brz {}, 0x{:x}", reg(i->first), i->value);
    case InstructionForm::Shl:
      return fmt::format("shl {}, {}, {}", reg(i->first), reg(i->second), i->value);
    case InstructionForm::Call:
      return fmt::format("call {}, 0x{:x}", reg(i->first), i->value);
    case InstructionForm::Ld32:
      return fmt::format("ld32 {}, {}, {}, {}", reg(i->first), reg(i->second), reg(i->third), i->value);
    case InstructionForm::St32:
      return fmt::format("st32 {}, {}, {}, {}", reg(i->first), reg(i->second), reg(i->third), i->value);
  }
  return {};
}

}  // namespace brelvane
