#include "support/log.hpp"

#include <utility>

namespace brelvane {

namespace {
LogSink& installed_sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

LogSink set_log_sink(LogSink sink) { return std::exchange(installed_sink(), std::move(sink)); }

bool log_enabled() { return static_cast<bool>(installed_sink()); }

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  if (const auto& sink = installed_sink())
    sink(level, message, std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace brelvane
