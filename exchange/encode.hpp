#pragma once
// The IPU21 instruction encoder: the nine instruction forms the generated code uses. Each checked
// encoder tests its operands against the widths of the form's fields and either returns the
// instruction word or names the operand that does not fit; no field can spill into another.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

namespace encoding {

inline constexpr std::uint32_t register_count = 16;
inline constexpr std::uint32_t setzi_limit = 0x100000;   // 20-bit immediate
inline constexpr std::uint32_t target_limit = 0x200000;  // 19-bit word address
inline constexpr std::uint32_t offset_limit = 4096;      // 12-bit field
inline constexpr std::int32_t add_min = -32768;
inline constexpr std::int32_t add_max = 32767;

constexpr bool is_register(std::uint8_t value) { return value < register_count; }
constexpr bool is_target(std::uint32_t address) { return address % 4 == 0 && address < target_limit; }

// Places a register number in the first (bits 23-20) or second (bits 19-16) register field.
constexpr std::uint32_t first(std::uint8_t reg) { return static_cast<std::uint32_t>(reg) << 20; }
constexpr std::uint32_t second(std::uint8_t reg) { return static_cast<std::uint32_t>(reg) << 16; }
constexpr std::uint32_t third(std::uint8_t reg) { return static_cast<std::uint32_t>(reg) << 12; }

// brz and call: a register and an absolute byte target, held as its word address in bits 18-0.
constexpr std::expected<std::uint32_t, ExchangeError> register_and_target(std::uint32_t fixed, std::uint8_t reg,
                                                                          std::uint32_t target_address,
                                                                          std::string_view operand) {
  if (!is_register(reg) || !is_target(target_address)) return std::unexpected(ExchangeError::schedule(operand));
  return fixed | first(reg) | (target_address / 4);
}

// ld32 and st32: base, the loaded or stored register, delta and a 12-bit word offset.
constexpr std::expected<std::uint32_t, ExchangeError> memory_access(std::uint32_t fixed, std::uint8_t reg,
                                                                    std::uint8_t base, std::uint8_t delta,
                                                                    std::uint16_t word_offset,
                                                                    std::string_view operand) {
  if (!is_register(reg) || !is_register(base) || !is_register(delta) || word_offset >= offset_limit)
    return std::unexpected(ExchangeError::schedule(operand));
  return fixed | first(base) | second(reg) | third(delta) | word_offset;
}

}  // namespace encoding

// Unchecked word builders under the checked br and setzi encoders; meaningless for operands that
// do not fit, so only the checked encoders call them.
constexpr std::uint32_t br_m(std::uint8_t reg) { return 0x43000000u | encoding::first(reg); }
constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return 0x19000000u | encoding::first(reg) | immediate;
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (!encoding::is_register(reg)) return std::unexpected(ExchangeError::schedule("branch register"));
  return br_m(reg);
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (!encoding::is_register(reg) || immediate >= encoding::setzi_limit)
    return std::unexpected(ExchangeError::schedule("setzi operand"));
  return setzi_m(reg, immediate);
}

// Every special-register number encodes; only the source register is checked.
constexpr std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!encoding::is_register(reg)) return std::unexpected(ExchangeError::schedule("put source register"));
  return 0x43008000u | encoding::first(reg) | special;
}

// The immediate is checked first, so it is the one named when both it and a register are bad.
constexpr std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination,
                                                                             std::uint8_t source,
                                                                             std::int32_t immediate) {
  if (immediate < encoding::add_min || immediate > encoding::add_max)
    return std::unexpected(ExchangeError::schedule("add immediate operand"));
  if (!encoding::is_register(destination) || !encoding::is_register(source))
    return std::unexpected(ExchangeError::schedule("add register operand"));
  // The low 16 bits of the two's-complement form: -8 becomes 0xFFF8.
  const auto low = static_cast<std::uint32_t>(immediate) & 0xFFFFu;
  return 0x22000000u | encoding::first(source) | encoding::second(destination) | low;
}

// Targets are absolute byte addresses; the word holds the word address.
constexpr std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                             std::uint32_t target_address) {
  return encoding::register_and_target(0x13000000u, reg, target_address, "brz operand");
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_shl_m_immediate(std::uint8_t destination,
                                                                             std::uint8_t source,
                                                                             std::uint16_t immediate) {
  if (!encoding::is_register(destination) || !encoding::is_register(source) || immediate >= encoding::offset_limit)
    return std::unexpected(ExchangeError::schedule("shift-left operand"));
  return 0x4200A000u | encoding::first(source) | encoding::second(destination) | immediate;
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                              std::uint32_t target_address) {
  return encoding::register_and_target(0x18000000u, return_register, target_address, "call operand");
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination,
                                                                              std::uint8_t base, std::uint8_t delta,
                                                                              std::uint16_t word_offset) {
  return encoding::memory_access(0x01000000u, destination, base, delta, word_offset, "ld32 operand");
}

constexpr std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                              std::uint8_t delta,
                                                                              std::uint16_t word_offset) {
  return encoding::memory_access(0x4F000000u, source, base, delta, word_offset, "st32 operand");
}

}  // namespace brelvane
