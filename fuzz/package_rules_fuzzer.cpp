// Fuzz target: arbitrary bytes as a package file, through the reader and the rules alone: read
// back into the application record, validated, and checked against the device. The package
// target runs the whole inspector (reports with disassembly, JSON, diffs) on each input; this one
// runs thousands of inputs a second, so that a campaign can reach the corners of the reader and
// the rules and settle there.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "inspect/device_checks.hpp"
#include "inspect/read_package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brelvane;
  // The bytes in word-aligned memory, as a package file is read.
  std::vector<std::uint64_t> words(size / sizeof(std::uint64_t) + 1);
  if (size > 0) std::memcpy(words.data(), data, size);
  auto application = read_package(std::as_bytes(std::span(words)).first(size));
  if (!application) return 0;
  (void)application->validate();
  (void)check_device(*application);
  return 0;
}
