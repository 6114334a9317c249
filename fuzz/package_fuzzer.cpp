// Fuzz target: arbitrary bytes as a package file, through the whole inspector. The bytes are read
// back into the application record; when that succeeds, the record is validated, checked against
// the device, reported as text (first and last tile, disassembled) and as JSON, run on the host
// model with a small step budget, and compared with itself (which must find no difference) and with
// two mutants: the same bytes with one byte changed, and the record with the last byte of one
// segment's data changed. The diff must find a difference exactly when the records differ.
// Whatever the bytes, nothing may crash, hang or throw. The reader and the rules alone are the
// package_rules target's, which runs far faster.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "inspect/device_checks.hpp"
#include "inspect/diff.hpp"
#include "inspect/inspection.hpp"
#include "inspect/read_package.hpp"
#include "inspect/run_report.hpp"

namespace {

using namespace brelvane;

// The bytes in word-aligned memory, as a package file is read.
std::vector<std::uint64_t> aligned(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / sizeof(std::uint64_t) + 1);
  if (size > 0) std::memcpy(words.data(), data, size);
  return words;
}

void report(const Application& application) {
  const auto valid = application.validate();
  const std::vector<DeviceCheck> checks = check_device(application);
  const std::size_t last = application.tiles.empty() ? 0 : application.tiles.size() - 1;
  for (std::size_t tile : {std::size_t{0}, last}) {
    const Inspection inspection{application, "fuzz.ipuexe", 0, tile, true, valid, checks};
    (void)inspection_text(inspection);
    (void)inspection_json(inspection);
  }
  // Every tile on the host model, with a budget small enough for the fuzzer's pace.
  const PackageRun run = run_package(application, RunOptions{64, std::nullopt});
  (void)run_text(run);
  (void)json_text(run_document(run));
}

void compare(const Application& before, const Application& after) {
  const PackageDiff diff = diff_packages(before, after, 4);
  if (diff.same() != (before == after)) __builtin_trap();
  (void)diff_text(diff, 4);
  (void)json_text(diff_document(diff, 4));
}

// The record with the last byte of one segment's data changed, the segment chosen by the input:
// a difference that lies in the 1 to 3 bytes after the data's last whole word, or in data
// shorter than a word, as often as in a whole word.
void compare_last_byte_changed(const Application& application, std::size_t choice) {
  std::vector<Segment*> segments;
  Application mutant = application;
  for (TileImage& tile : mutant.tiles) {
    for (Segment& segment : tile.segments) {
      if (segment.data.size() > 0) segments.push_back(&segment);
    }
  }
  if (segments.empty()) return;
  Segment& segment = *segments[choice % segments.size()];
  std::vector<std::byte> bytes(segment.data.begin(), segment.data.end());
  bytes.back() ^= std::byte{0x80};
  segment.data = SegmentBytes(bytes);
  compare(application, mutant);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint64_t> words = aligned(data, size);
  auto application = read_package(std::as_bytes(std::span(words)).first(size));
  if (!application) return 0;
  report(*application);
  compare(*application, *application);
  compare_last_byte_changed(*application, size);

  // The mutant: one byte, chosen by the input itself, changed.
  std::vector<std::uint64_t> mutant_words = aligned(data, size);
  auto* bytes = reinterpret_cast<std::uint8_t*>(mutant_words.data());
  std::size_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  bytes[sum % size] ^= static_cast<std::uint8_t>(1u << (sum % 8));
  auto mutant = read_package(std::as_bytes(std::span(mutant_words)).first(size));
  if (mutant) {
    report(*mutant);
    compare(*application, *mutant);
  }
  return 0;
}
