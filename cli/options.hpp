#pragma once
// What every program's command line shares, so that their help reads alike and their option
// values are checked alike: the help formatter and the validators of option values. A program
// sets the formatter on its CLI::App and passes the validators to CLI::Option::check.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace brelvane::cli {

// The parser's default option column shows "TYPE=default (Env:NAME) REQUIRED" and the options
// each one needs or excludes; ours shows only the value name, and the default and environment
// notes sit in the help text. With a usage line, help opens with it instead of the generated one.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() = default;
  explicit HelpFormatter(std::string usage_line) : usage_line_(std::move(usage_line)) {}

  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;

 private:
  std::string usage_line_;
};

// Accepts the decimal digits of an unsigned 32-bit number (support/decimal.hpp); the option's
// value is then read with parse_decimal_u32.
extern const CLI::Validator decimal_u32;

// Refuses an empty path, which would otherwise name the working directory.
extern const CLI::Validator non_empty_path;

// The process's environment, read by the command lines and nowhere below them: the lookup they
// pass down (support/environment.hpp).
std::optional<std::string> environment_variable(const char* name);

}  // namespace brelvane::cli
