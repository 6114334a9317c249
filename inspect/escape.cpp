#include "inspect/escape.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace brelvane {

namespace {

// The length of the valid UTF-8 sequence at the start of `text` and its code point, or 0 when the
// first byte starts none (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t sequence_at(std::string_view text, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (code_point < minimum || surrogate || code_point > 0x10FFFF) return 0;
  return length;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Characters that reorder or break lines of the surrounding text when a terminal shows them.
bool is_layout_control(char32_t c) {
  return c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

void append_bytes_escaped(std::string& out, std::string_view bytes) {
  for (char byte : bytes) {
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(byte));
    }
  }
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = sequence_at(text, code_point);
    if (length == 0) {
      append_bytes_escaped(out, text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    if (code_point == '\\') {
      out += "\\\\";
    } else if (is_control(code_point)) {
      append_bytes_escaped(out, text.substr(0, length));
    } else if (is_layout_control(code_point)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(code_point));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace brelvane
