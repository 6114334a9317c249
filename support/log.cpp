#include "support/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace brelvane {

namespace {

struct Installed {
  LogSink sink;
  LogLevel minimum = LogLevel::Debug;
};

Installed& installed() {
  static Installed current;
  return current;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '\\' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void append_value(std::string& line, std::string_view value) {
  if (!needs_quotes(value)) {
    line += value;
    return;
  }
  line += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      line += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      line += c;
    }
  }
  line += '"';
}

}  // namespace

LogSink set_log_sink(LogSink sink, LogLevel minimum) {
  installed().minimum = minimum;
  return std::exchange(installed().sink, std::move(sink));
}

bool log_enabled(LogLevel level) { return installed().sink && level >= installed().minimum; }

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  if (log_enabled(level)) installed().sink(level, message, std::span<const LogField>(fields.begin(), fields.size()));
}

std::string quote_value(std::string_view value) {
  std::string quoted;
  append_value(quoted, value);
  return quoted;
}

std::string format_event(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  std::string line = level == LogLevel::Info ? "INFO " : "DEBUG ";
  line += message;
  for (const LogField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    append_value(line, field.value);
  }
  return line;
}

LogSink standard_error_sink() {
  return [](LogLevel level, std::string_view message, std::span<const LogField> fields) {
    std::string line = format_event(level, message, fields);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

}  // namespace brelvane
