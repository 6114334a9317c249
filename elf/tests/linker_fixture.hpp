#pragma once
// Test helpers: the objects that yaml2obj made from the YAML fixtures at build time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane::testing {

inline std::vector<std::byte> fixture(std::string_view name) {
  const std::string text = read_file(std::string(LINKER_FIXTURE_DIR) + "/" + std::string(name) + ".o");
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  return {bytes, bytes + text.size()};
}

// The error message of a failed result, or a note that it succeeded.
template <class Result>
std::string error_of(const Result& result) {
  return result ? std::string("(succeeded)") : result.error().message();
}

}  // namespace brelvane::testing
