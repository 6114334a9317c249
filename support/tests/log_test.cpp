/*
 * Pins how an event becomes one line of text and which events reach the sink. The line is the
 * level, the message and then name=value fields, with a value quoted where a space, an equals
 * sign, a quote, a control character or emptiness would blur its bounds.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brelvane {
namespace {

TEST(LogEvent, OneLineWithValuesQuotedOnlyWhereAReaderCouldMisreadThem) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"device/static_runtime.S", "device/static_runtime.S"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {std::string("bell\x07", 5), "\"bell\\x07\""},
  };
  for (const Case& c : cases) {
    const LogField fields[] = {{"source", c.value}, {"tiles", "64"}};
    EXPECT_EQ(format_event(LogLevel::Info, "compiling kernel", fields),
              "INFO compiling kernel source=" + c.shown + " tiles=64");
  }
  EXPECT_EQ(format_event(LogLevel::Debug, "application package written", {}), "DEBUG application package written");
}

TEST(LogEvent, EventsBelowTheSinksLevelAreNeitherFormattedNorDelivered) {
  std::vector<std::string> seen;
  LogSink previous =
      set_log_sink([&](LogLevel, std::string_view message, std::span<const LogField>) { seen.emplace_back(message); },
                   LogLevel::Info);
  EXPECT_TRUE(log_enabled(LogLevel::Info));
  EXPECT_FALSE(log_enabled(LogLevel::Debug));
  log_event(LogLevel::Debug, "linking tile image");
  log_event(LogLevel::Info, "writing application package");
  // The sink writes to the local `seen`, so it is replaced before the test returns; the last check
  // expects that the sink in place before took no Info events.
  set_log_sink(std::move(previous));
  EXPECT_EQ(seen, std::vector<std::string>{"writing application package"});
  EXPECT_FALSE(log_enabled(LogLevel::Info));
}

}  // namespace
}  // namespace brelvane
