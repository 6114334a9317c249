#pragma once
// Test helpers: the objects that yaml2obj makes from the YAML fixtures, at the moment a test asks
// for one. A fixture is named by its YAML file's stem, followed by the yaml2obj macro definitions
// that the case needs, so that the values sit beside the case: fixture("pair -DNAME=g -DCALL=f").

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane::testing {

inline std::vector<std::byte> fixture(std::string_view name) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t end = std::min(name.find(' ', start), name.size());
    if (end > start) words.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  if (words.empty()) throw std::invalid_argument("empty fixture name");
  std::vector<std::string> argv{YAML2OBJ};
  argv.insert(argv.end(), words.begin() + 1, words.end());
  argv.push_back(std::string(LINKER_FIXTURE_SOURCES) + "/" + words.front() + ".yaml");
  argv.insert(argv.end(), {"-o", "-"});
  const ProcessResult made = run_process(argv);
  if (made.status != 0) throw std::runtime_error("yaml2obj " + std::string(name) + ": " + made.err);
  const auto* bytes = reinterpret_cast<const std::byte*>(made.out.data());
  return {bytes, bytes + made.out.size()};
}

// The error message of a failed result, or a note that it succeeded.
template <class Result>
std::string error_of(const Result& result) {
  return result ? std::string("(succeeded)") : result.error().message();
}

}  // namespace brelvane::testing
