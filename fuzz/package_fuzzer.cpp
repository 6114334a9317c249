// Fuzz target: arbitrary bytes as a package file, read back into the application record and,
// when that succeeds, validated. Whatever the bytes, the reader must return a record or an error.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "inspect/read_package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brelvane;
  // A mapped file starts on a page boundary; the copy gives the bytes the same word alignment.
  std::vector<std::uint64_t> words(size / sizeof(std::uint64_t) + 1);
  std::memcpy(words.data(), data, size);
  auto application = read_package(std::as_bytes(std::span(words)).first(size));
  if (application) (void)application->validate();
  return 0;
}
