// Fuzz target: the event line formatter. The input is split at NUL bytes into a level, a message
// and field values (names from a fixed list, as the program's own are). The line must be one line
// that reads back: after "LEVEL message", each field as " name=value", the value bare or quoted
// and escaped, decoding to exactly the bytes given, and shown as quote_value shows it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace {

using namespace brelvane;

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// The value at the start of `line`, decoded, and what it took of the line; nothing when the line
// does not hold a readable value there.
std::optional<std::string> read_value(std::string_view& line) {
  if (line.empty() || line.front() != '"') {
    const std::size_t end = line.find(' ');
    std::string bare(line.substr(0, end));
    line.remove_prefix(bare.size());
    if (bare.empty() || bare.find_first_of("\"\\=") != std::string::npos) return std::nullopt;
    return bare;
  }
  std::string value;
  std::size_t i = 1;
  for (; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      value += line[i];
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    if (line[i] == '"' || line[i] == '\\') {
      value += line[i];
    } else if (line[i] == 'n') {
      value += '\n';
    } else if (line[i] == 'x' && i + 2 < line.size() && hex_digit(line[i + 1]) && hex_digit(line[i + 2])) {
      value += static_cast<char>(*hex_digit(line[i + 1]) * 16 + *hex_digit(line[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  if (i == line.size()) return std::nullopt;
  line.remove_prefix(i + 1);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view names[] = {"source", "key", "entry", "reason", "tiles", "per_tile"};
  static constexpr std::string_view messages[] = {"compiling kernel", "linking tile image",
                                                  "writing application package"};
  if (size == 0) return 0;
  const LogLevel level = (data[0] & 1) ? LogLevel::Info : LogLevel::Debug;
  const std::string_view message = messages[(data[0] >> 1) % std::size(messages)];

  std::vector<LogField> fields;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty() || fields.empty()) {
    const std::size_t end = rest.find('\0');
    fields.push_back({names[fields.size() % std::size(names)], std::string(rest.substr(0, end))});
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  const std::string line = format_event(level, message, fields);
  std::string_view read = line;
  const std::string_view head = level == LogLevel::Info ? "INFO " : "DEBUG ";
  if (!read.starts_with(head) || !read.substr(head.size()).starts_with(message)) std::abort();
  read.remove_prefix(head.size() + message.size());
  for (const LogField& field : fields) {
    const std::string prefix = " " + std::string(field.name) + "=";
    if (!read.starts_with(prefix)) std::abort();
    read.remove_prefix(prefix.size());
    const std::string_view shown = read;
    const auto value = read_value(read);
    if (!value || *value != field.value) std::abort();
    if (shown.substr(0, shown.size() - read.size()) != quote_value(field.value)) std::abort();
  }
  if (!read.empty() || line.find('\n') != std::string::npos) std::abort();
  return 0;
}
