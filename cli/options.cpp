/*
 * Supplies the lookup, help layout and value checks that command lines plug into CLI11; the checks
 * follow its convention that an empty string accepts a value and other text is the error.
 */
#include "cli/options.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "support/decimal.hpp"

namespace brelvane::cli {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nullopt, while one set to nothing gives an empty string, so callers
  // can tell them apart.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  // A flag takes no value and has type size 0, so it shows no value name.
  return option->get_type_size() == 0 ? std::string() : " " + option->get_type_name();
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  if (usage_line_.empty()) return CLI::Formatter::make_usage(app, std::move(name));
  return usage_line_ + "\n";
}

const CLI::Validator decimal_u32(
    [](const std::string& value) {
      return parse_decimal_u32(value) ? std::string()
                                      : fmt::format("{} is not an unsigned 32-bit decimal number", value);
    },
    "");

const CLI::Validator non_empty_path(
    [](const std::string& value) {
      return value.empty() ? std::string("an empty path is not allowed") : std::string();
    },
    "");

}  // namespace brelvane::cli
