// Fuzz target: the reader of remote kernel store objects, which come from the network. The input
// is read as an object twice: as it is, and sealed with its own digest appended (so that the
// fuzzer also gets past the digest, to the lengths and the object inspection). The key asked for
// is the one the object names where it is long enough. An object that is accepted must be exactly
// what writing its files under that key gives back: nothing is accepted that the writer would not
// have written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "toolchain/kernel_cache.hpp"
#include "toolchain/remote_entry.hpp"

namespace {

using namespace brelvane;

void check(bool condition) {
  if (!condition) std::abort();
}

void read_back(std::span<const std::byte> object) {
  std::string key(64, '0');
  if (object.size() >= 76) key.assign(reinterpret_cast<const char*>(object.data()) + 12, 64);
  auto files = decode_remote_entry(object, key);
  if (!files) {
    check(!files.error().empty());
    return;
  }
  auto written = encode_remote_entry(key, *files);
  check(written.has_value());
  check(std::equal(written->begin(), written->end(), object.begin(), object.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = std::as_bytes(std::span(data, size));
  read_back(input);

  std::vector<std::byte> sealed(input.begin(), input.end());
  Sha256 digest;
  digest.update(input);
  auto sum = digest.finish();
  check(sum.has_value());
  sealed.insert(sealed.end(), sum->begin(), sum->end());
  read_back(sealed);
  return 0;
}
