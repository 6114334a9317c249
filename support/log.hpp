#pragma once
// Log events: a level, a message and named fields. No sink is installed by default, so events
// are discarded; callers test `log_enabled()` before they format any field, which keeps the
// per-tile link free of formatting work.

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace brelvane {

enum class LogLevel { Debug, Info };

struct LogField {
  std::string_view name;
  std::string value;
};

using LogSink = std::function<void(LogLevel, std::string_view message, std::span<const LogField> fields)>;

// Installs `sink` (an empty function removes it) and returns the previous one.
LogSink set_log_sink(LogSink sink);

bool log_enabled();

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});

}  // namespace brelvane
