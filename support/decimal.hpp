#pragma once
// Numbers on the command line: decimal digits only. The command-line parser's own conversion
// accepts hexadecimal, octal, leading blanks and wraps "-1" around, so options that take a number
// are read as text and converted here.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelvane {

// The value of `text` when it is one or more decimal digits and fits in 32 bits.
inline std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace brelvane
