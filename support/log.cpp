/*
 * Sends events to one process-wide sink and formats them as text. set_log_sink changes the state
 * that log_enabled reads, and both log_event forms end in that check. The standard error sink
 * renders its events through format_event.
 */
#include "support/log.hpp"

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

}  // namespace

LogSink set_log_sink(LogSink sink, LogLevel minimum) {
  installed().minimum = minimum;
  return std::exchange(installed().sink, std::move(sink));
}

// Levels compare in declaration order, so a minimum of Info drops Debug.
bool log_enabled(LogLevel level) { return installed().sink && level >= installed().minimum; }

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  log_event(level, message, std::span<const LogField>(fields.begin(), fields.size()));
}

void log_event(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  // Without the check, an empty sink would throw std::bad_function_call.
  if (log_enabled(level)) installed().sink(level, message, fields);
}

std::string format_event(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  std::string line = level == LogLevel::Info ? "INFO " : "DEBUG ";
  line += message;
  for (const LogField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += quote_value(field.value);
  }
  return line;
}

LogSink standard_error_sink() {
  return [](LogLevel level, std::string_view message, std::span<const LogField> fields) {
    std::string line = format_event(level, message, fields);
    // Added before the write, so that the event and its line end go out in one call.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

}  // namespace brelvane
