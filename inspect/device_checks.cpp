/*
 * Examines an application's tiles and entry points for what would keep it from loading or running,
 * and returns the findings as one list. check_device is the way in: it passes each tile to
 * check_tile, then looks at the entry points and last at the layouts. These steps append to the
 * same vector, so the order of the calls is the order of the findings. Whether a word lies in a
 * segment is decided in word_inside alone, for the checks here and for callers of word_in_code.
 */
#include "inspect/device_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "device/runtime.hpp"
#include "inspect/report.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {

namespace {

using Severity = DeviceCheck::Severity;

// True when the word at `address` lies inside one of the segments that `accept` accepts; a
// segment's range is its memory size, since the loader fills the bytes beyond its data.
template <class Accept>
bool word_inside(const TileImage& tile, std::uint32_t address, Accept accept) {
  // The sum is taken in 64 bits: for address 0xfffffffe it is 0x100000002, where 32 bits would
  // wrap to 2 and could pass the comparison below.
  const std::uint64_t end = std::uint64_t{address} + 4;
  return std::ranges::any_of(tile.segments, [&](const Segment& segment) {
    // One segment must hold all four bytes; a word that straddles two adjoining segments is inside
    // neither.
    return accept(segment) && segment.address <= address && end <= std::uint64_t{segment.address} + segment.memory_size;
  });
}

// The flags must equal the code flags exactly, so a segment with a further flag set does not count
// as code.
bool is_code(const Segment& segment) { return segment.flags == tile::code_flags; }

void check_tile(const TileImage& tile, std::size_t index, std::vector<DeviceCheck>& out) {
  // Named only when a check fails: a sound package formats nothing.
  const auto name = [&] { return fmt::format("tile {} (physical {})", index, tile.physical_tile); };
  if (tile.physical_tile >= tile::max_tiles) {
    out.push_back({Severity::Failure, "physical tile",
                   fmt::format("{}: the processor has tiles 0 to {} only", name(), tile::max_tiles - 1)});
  }
  // A misaligned entry point is not also looked up in the code segments, so the entry point gives
  // at most one finding per tile.
  if (tile.entry_point % 4 != 0) {
    // Instructions are words at word addresses: the processor cannot start between two.
    out.push_back({Severity::Failure, "entry point",
                   fmt::format("{}: entry point 0x{:x} is not a multiple of 4", name(), tile.entry_point)});
  } else if (!word_in_code(tile, tile.entry_point)) {
    out.push_back({Severity::Failure, "entry point",
                   fmt::format("{}: entry point 0x{:x} lies in no code segment", name(), tile.entry_point)});
  }
  for (const Segment& segment : tile.segments) {
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    // A segment may end exactly at the limit, since `end` is the first address after it.
    if (is_code(segment) && end > tile::executable_end) {
      out.push_back({Severity::Failure, "executable memory",
                     fmt::format("{}: code segment 0x{:x}..0x{:x} ends beyond executable memory at 0x{:x}", name(),
                                 segment.address, end, tile::executable_end)});
    }
  }
  if (!word_inside(tile, tile.diagnostic_address, [](const Segment&) { return true; })) {
    out.push_back(
        {Severity::Failure, "diagnostic area",
         fmt::format("{}: diagnostic area 0x{:x} lies outside the tile's segments", name(), tile.diagnostic_address)});
  }
}

void check_layouts(const Application& application, std::vector<DeviceCheck>& out) {
  const std::optional<std::size_t> tile = first_laid_out_differently(application);
  // At most one finding comes from here, however many tiles differ, and as information it does not
  // make any_failure true.
  if (!tile) return;
  out.push_back(
      {Severity::Information, "layout", fmt::format("tile {} is laid out differently from the first", *tile)});
}

}  // namespace

std::vector<DeviceCheck> check_device(const Application& application) {
  std::vector<DeviceCheck> checks;
  for (std::size_t t = 0; t < application.tiles.size(); ++t) check_tile(application.tiles[t], t, checks);
  if (application.entry_points.empty()) {
    checks.push_back({Severity::Failure, "entry points", "the package has no entry point to start it by"});
  }
  for (std::size_t e = 0; e < application.entry_points.size(); ++e) {
    if (application.entry_points[e].name.empty()) {
      checks.push_back({Severity::Failure, "entry point name", fmt::format("entry point {} has an empty name", e)});
    }
  }
  check_layouts(application, checks);
  return checks;
}

bool word_in_code(const TileImage& tile, std::uint32_t address) { return word_inside(tile, address, is_code); }

bool any_failure(const std::vector<DeviceCheck>& checks) {
  return std::ranges::any_of(checks, [](const DeviceCheck& c) { return c.severity == Severity::Failure; });
}

std::string_view severity_name(DeviceCheck::Severity severity) {
  switch (severity) {
    case Severity::Failure:
      return "failure";
    case Severity::Information:
      return "information";
  }
  // Reached only by a value that is none of the enumerators, which is undefined behaviour; a new
  // enumerator needs its own case above.
  std::unreachable();
}

}  // namespace brelvane
