#pragma once
// Log events: a level, a message and named fields. No sink is installed by default, so events
// are discarded; callers test `log_enabled()` before they format any field, which keeps the
// per-tile link free of formatting work.

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "support/escape.hpp"

namespace brelvane {

enum class LogLevel { Debug, Info };

struct LogField {
  std::string_view name;
  std::string value;
};

using LogSink = std::function<void(LogLevel, std::string_view message, std::span<const LogField> fields)>;

// Installs `sink` (an empty function removes it) for the events of `minimum` level and above, and
// returns the previous sink.
LogSink set_log_sink(LogSink sink, LogLevel minimum = LogLevel::Debug);

// Whether an event of `level` reaches a sink; nothing is worth formatting otherwise.
bool log_enabled(LogLevel level = LogLevel::Debug);

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});
void log_event(LogLevel level, std::string_view message, std::span<const LogField> fields);

// One line for an event: the level, the message, then each field as name=value, the value as
// `quote_value` shows it (support/escape.hpp), so that the line reads back unambiguously.
//   INFO compiling kernel source=device/static_runtime.S name=static_runtime reason=absent
std::string format_event(LogLevel level, std::string_view message, std::span<const LogField> fields);

// A sink that writes each event as one line on standard error.
LogSink standard_error_sink();

}  // namespace brelvane
