#pragma once
// How the two stand-in programs end: a usage error (status 2) or a failure (status 1), each
// reported on standard error behind the program's name.

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace brelvane::minisdk {

inline int usage_error(std::string_view program, std::string_view problem, std::string_view usage) {
  fmt::print(stderr, "{}: {}\n{}\n", program, problem, usage);
  return 2;
}

inline int failure(std::string_view program, std::string_view message) {
  fmt::print(stderr, "{}: {}\n", program, message);
  return 1;
}

}  // namespace brelvane::minisdk
