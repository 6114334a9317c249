// Fuzz target: the event line formatter. The input is split at NUL bytes into a level, a message
// and field values (names from a fixed list, as the program's own are). The line must be one line
// that reads back: after "LEVEL message", each field as " name=value", the value bare or quoted
// and escaped (support/escape.hpp), decoding to exactly the bytes given, and shown as
// quote_value shows it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/escape.hpp"
#include "support/log.hpp"

namespace {

using namespace brelvane;

// The value at the start of `line`, decoded, and what it took of the line; nothing when the line
// does not hold a readable value there.
std::optional<std::string> read_value(std::string_view& line) {
  if (line.empty() || line.front() != '"') {
    const std::size_t end = line.find(' ');
    std::string bare(line.substr(0, end));
    line.remove_prefix(bare.size());
    if (bare.empty() || bare.find_first_of("\"\\=") != std::string::npos) return std::nullopt;
    return unescaped(bare);
  }
  std::size_t close = 1;
  while (close < line.size() && line[close] != '"') close += line[close] == '\\' ? std::size_t{2} : std::size_t{1};
  if (close >= line.size()) return std::nullopt;
  auto value = unescaped(line.substr(1, close - 1));
  line.remove_prefix(close + 1);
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
