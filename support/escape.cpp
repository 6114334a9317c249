// Escaping walks the text one UTF-8 sequence at a time: a byte that starts no valid sequence is
// shown as \xNN and the walk resumes at the next byte; a valid sequence is kept, or escaped by
// what its character is. Reading back undoes exactly those escapes.

#include "support/escape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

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

// Characters a terminal shows as nothing or as a blank, or that break or reorder the line: the
// line and paragraph separators, the spaces beyond ASCII, and Unicode's default-ignorable code
// points (soft hyphen, zero-width characters, bidirectional controls, the byte-order mark,
// variation selectors, tags). Sorted ranges, first and last included.
constexpr std::pair<char32_t, char32_t> invisible[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
    {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x3000, 0x3000}, {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool is_invisible(char32_t c) {
  const auto* range = std::ranges::lower_bound(invisible, c, {}, [](const auto& r) { return r.second; });
  return range != std::end(invisible) && range->first <= c;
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

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return std::nullopt;
}

// The character of a `\u{XXXX}` escape whose text after "\u" starts `rest`, and the escape's
// length from the brace; nothing when it is not one.
std::optional<std::pair<char32_t, std::size_t>> code_point_escape(std::string_view rest) {
  const std::size_t close = rest.find('}');
  if (!rest.starts_with('{') || close == std::string_view::npos || close < 5 || close > 7) return std::nullopt;
  char32_t c = 0;
  for (char digit : rest.substr(1, close - 1)) {
    const auto value = hex_digit(digit);
    if (!value) return std::nullopt;
    c = c * 16 + *value;
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair{c, close + 1};
}

// The walk above; `keep_quotes` leaves quotes and backslashes as they are.
std::string escape(std::string_view text, bool keep_quotes) {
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
    if ((code_point == '\\' || code_point == '"') && !keep_quotes) {
      out += '\\';
      out += static_cast<char>(code_point);
    } else if (is_control(code_point)) {
      append_bytes_escaped(out, text.substr(0, length));
    } else if (is_invisible(code_point)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(code_point));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view text) { return escape(text, false); }

std::string escaped_in_message(std::string_view text) { return escape(text, true); }

std::string in_quotes(std::string_view text) { return '"' + escaped(text) + '"'; }

std::string quote_value(std::string_view value) {
  std::string shown = escaped(value);
  const bool bare = !value.empty() && shown == value && value.find_first_of(" =") == std::string_view::npos;
  return bare ? shown : '"' + shown + '"';
}

std::optional<std::string> unescaped(std::string_view shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == shown.size()) return std::nullopt;
    const char kind = shown[i];
    if (kind == '\\' || kind == '"') {
      out += kind;
    } else if (kind == 'n' || kind == 'r' || kind == 't') {
      out += kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
    } else if (kind == 'x' && i + 2 < shown.size() && hex_digit(shown[i + 1]) && hex_digit(shown[i + 2])) {
      out += static_cast<char>(*hex_digit(shown[i + 1]) * 16 + *hex_digit(shown[i + 2]));
      i += 2;
    } else if (auto escape = kind == 'u' ? code_point_escape(shown.substr(i + 1)) : std::nullopt) {
      append_utf8(out, escape->first);
      i += escape->second;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace brelvane
