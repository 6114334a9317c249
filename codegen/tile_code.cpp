/*
 * Turns instruction operands into encoded words at the end of a buffer and reports failures as
 * CodegenError. Single-instruction methods hand their encoder's result to append, which stores the
 * word or converts the error; setzi and jump chain several appends and stop at the first failure.
 * address depends on the current buffer length, so it must be called at the point in the sequence
 * whose address is wanted.
 */
#include "codegen/tile_code.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/checked.hpp"

namespace brelvane {

namespace {

// Added only when message() builds its text, so strings given to invalid must not carry the prefix
// themselves.
constexpr std::string_view invalid_prefix = "invalid tile program: ";
constexpr std::string_view exchange_prefix = "exchange encoding failed: ";

constexpr std::uint8_t jump_register = 0;
constexpr std::uint32_t setzi_limit = 0x100000;
// The shift and the mask belong together: the 12 low bits that the shift leaves zero are the ones
// the mask supplies.
constexpr std::uint16_t upper_shift = 12;
constexpr std::uint32_t lower_mask = 0xFFF;

}  // namespace

// The view refers to the string held in this error, so it must not outlive the error.
std::string_view CodegenError::text() const {
  const auto* inner = std::get_if<InvalidText>(&value_);
  return inner ? std::string_view(inner->text) : std::string_view();
}

std::string CodegenError::message() const {
  switch (kind()) {
    case Kind::Exchange:
      return fmt::format("{}{}", exchange_prefix, exchange()->message());
    case Kind::Invalid:
      return fmt::format("{}{}", invalid_prefix, text());
  }
  // Reaching this is undefined behaviour, so a new Kind needs its own case here and in causes.
  std::unreachable();
}

std::vector<std::string> CodegenError::causes() const {
  switch (kind()) {
    case Kind::Exchange: {
      // The encoder's own message leads, followed by its causes in their order.
      std::vector<std::string> chain{exchange()->message()};
      for (auto& cause : exchange()->causes()) chain.push_back(std::move(cause));
      return chain;
    }
    case Kind::Invalid:
      return {};
  }
  std::unreachable();
}

CodegenError invalid(std::string text) { return CodegenError(CodegenError::InvalidText{std::move(text)}); }

std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols, std::string_view name) {
  // The map's transparent comparator lets find take the string_view without building a
  // std::string.
  auto found = symbols.find(name);
  if (found == symbols.end()) return std::unexpected(invalid(fmt::format("missing runtime symbol {}", name)));
  return found->second;
}

TileCode::Result TileCode::append(std::expected<std::uint32_t, ExchangeError> word) {
  // Checked before the push, so a rejected word leaves the buffer unchanged.
  if (!word) return std::unexpected(CodegenError(word.error()));
  words.push_back(*word);
  return {};
}

TileCode::Result TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  return append(encode_put_special_m(special, reg));
}

TileCode::Result TileCode::add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  return append(encode_add_m_immediate(destination, source, immediate));
}

TileCode::Result TileCode::brz(std::uint8_t reg, std::uint32_t target) {
  return append(encode_brz_m_immediate(reg, target));
}

TileCode::Result TileCode::call(std::uint32_t target, std::uint8_t return_register) {
  return append(encode_call_m_immediate(return_register, target));
}

TileCode::Result TileCode::jump(std::uint32_t target) {
  // Adds one or three words depending on the target, so code after a jump cannot assume a fixed
  // offset.
  if (auto loaded = setzi(jump_register, target); !loaded) return loaded;
  return append(encode_br_m(jump_register));
}

TileCode::Result TileCode::ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  return append(encode_ld32_m_immediate(destination, base, delta, offset));
}

TileCode::Result TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  return append(encode_st32_m_immediate(source, base, delta, offset));
}

TileCode::Result TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  if (immediate < setzi_limit) return append(encode_setzi_m(reg, immediate));
  // Only the first word can fail (a bad register), so a failed setzi appends nothing.
  if (auto upper = append(encode_setzi_m(reg, immediate >> upper_shift)); !upper) return upper;
  // Moves the upper 20 bits into place and clears the low 12: 0x12345 becomes 0x12345000.
  if (auto shifted = append(encode_shl_m_immediate(reg, reg, upper_shift)); !shifted) return shifted;
  // The masked part is at most 0xFFF, so the cast stays non-negative and the add cannot carry into
  // the upper bits. It is emitted even for 0, which keeps the long form at three words.
  return append(encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(immediate & lower_mask)));
}

std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint32_t base) const {
  // Each step is checked because a wrapped result would look like a valid address.
  const auto count = checked_narrow<std::uint32_t>(words.size());
  if (!count) return std::unexpected(invalid("generated code exceeds u32"));
  // The largest count that passes is 0x3FFFFFFF words, which gives 0xFFFFFFFC bytes.
  const auto size = checked_mul<std::uint32_t>(*count, 4);
  if (!size) return std::unexpected(invalid("generated code size overflow"));
  const auto next = checked_add<std::uint32_t>(base, *size);
  if (!next) return std::unexpected(invalid("generated code address overflow"));
  return *next;
}

}  // namespace brelvane
