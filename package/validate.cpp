// Package validation: one pass over each list in record order, a sorted block of tile numbers
// and hash sets for the membership rules, and one sort per tile layout for the overlap rule, so a
// record of many tiles stays linear. Tiles built from one link share their layout: a tile whose
// segments lie where the last checked tile's lay, with the same sizes, passes as that tile did,
// and costs one comparison of its segments.
// The first violation met is the one reported.

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "package/application.hpp"
#include "support/checked.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {

namespace {

constexpr std::uint32_t config_write_alignment = 4;
constexpr std::uint64_t command_word_size = 4;

using Result = std::expected<void, PackageError>;

std::unexpected<PackageError> invalid(std::string text) {
  return std::unexpected(PackageError::invalid(std::move(text)));
}

bool inside_tile_memory(std::uint32_t start, std::uint32_t end) {
  return start >= tile::memory_base && end <= tile::memory_end;
}

Result check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(writes.size());
  for (const auto& write : writes) {
    if (write.offset % config_write_alignment != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// Whether the segment rules give `tile` the verdict they gave `checked`: the rules read only each
// segment's address, memory size and data size, and name the tile only in a failure.
bool same_layout(const TileImage& tile, const TileImage& checked) {
  return std::ranges::equal(tile.segments, checked.segments, [](const Segment& a, const Segment& b) {
    return a.address == b.address && a.memory_size == b.memory_size && a.data.size() == b.data.size();
  });
}

struct Range {
  std::uint32_t start;
  std::uint32_t end;
};

// `ranges` is scratch space kept across tiles so that the per-tile sort allocates nothing.
Result check_tile(const TileImage& tile, std::vector<Range>& ranges) {
  ranges.clear();
  for (const auto& segment : tile.segments) {
    auto end = checked_add(segment.address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    if (!inside_tile_memory(segment.address, *end) || segment.data.size() > segment.memory_size) {
      return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    }
    if (segment.memory_size != 0) ranges.push_back({segment.address, *end});
  }
  std::ranges::sort(ranges, [](Range a, Range b) { return std::pair(a.start, a.end) < std::pair(b.start, b.end); });
  auto overlap = std::ranges::adjacent_find(ranges, [](Range a, Range b) { return b.start < a.end; });
  if (overlap != ranges.end()) {
    const Range first = overlap[0];
    const Range second = overlap[1];
    return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", tile.physical_tile,
                               first.start, first.end, second.start, second.end));
  }
  return {};
}

// Fills `numbers` with the tiles' physical numbers, sorted (one small block for thousands of tiles,
// where a hash set takes a node each), and returns the index of the first tile whose number an
// earlier tile has, or the number of tiles.
std::size_t first_repeated_tile(const std::vector<TileImage>& tiles, std::vector<std::uint32_t>& numbers) {
  numbers.resize(tiles.size());
  std::ranges::transform(tiles, numbers.begin(), &TileImage::physical_tile);
  std::ranges::sort(numbers);
  if (std::ranges::adjacent_find(numbers) == numbers.end()) return tiles.size();
  std::unordered_set<std::uint32_t> seen;
  std::size_t index = 0;
  while (index < tiles.size() && seen.insert(tiles[index].physical_tile).second) ++index;
  return index;
}

Result check_binding(const Binding& binding, std::span<const std::uint32_t> tile_numbers,
                     std::unordered_set<std::string_view>& names) {
  if (binding.name.empty() || !names.insert(binding.name).second) {
    return invalid(fmt::format("empty or duplicate binding {}", binding.name));
  }
  for (const auto& slice : binding.slices) {
    auto size = checked_narrow<std::uint32_t>(slice.size);
    if (!size) return invalid(fmt::format("binding {} slice is too large", binding.name));
    auto end = checked_add(slice.tile_address, *size);
    if (!end) return invalid("binding address overflow");
    if (!std::ranges::binary_search(tile_numbers, slice.tile) || !inside_tile_memory(slice.tile_address, *end)) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

// True when [offset, offset + size) lies inside a page of `page_size` bytes; a sum that does not
// fit in 64 bits lies outside.
bool inside_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  auto end = checked_add(offset, size);
  return end && *end <= page_size;
}

using PageMap = std::unordered_map<std::uint32_t, std::uint64_t>;

Result check_host_slices(const HostCall& call, const std::vector<HostSlice>& slices, const PageMap& pages) {
  for (const auto& slice : slices) {
    auto page = pages.find(slice.page);
    if (page == pages.end()) return invalid(fmt::format("host call {} references missing page", call.name));
    if (!inside_page(slice.page_offset, slice.size, page->second)) {
      return invalid(fmt::format("host call {} exceeds page bounds", call.name));
    }
  }
  return {};
}

Result check_host_exchange(const HostExchange& exchange) {
  PageMap pages;
  pages.reserve(exchange.pages.size());
  for (const auto& page : exchange.pages) pages.insert_or_assign(page.index, page.size);
  if (pages.size() < exchange.pages.size() ||
      !std::ranges::all_of(exchange.attach_order, [&](std::uint32_t index) { return pages.contains(index); })) {
    return invalid("invalid host page table");
  }

  if (!exchange.calls.empty()) {
    auto page = pages.find(exchange.command_page);
    if (page == pages.end() || !inside_page(exchange.command_offset, command_word_size, page->second)) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const auto& call : exchange.calls) {
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    if (auto r = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !r) return r;
    if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()); !r) return r;
    if (auto r = check_host_slices(call, call.inputs, pages); !r) return r;
    if (auto r = check_host_slices(call, call.outputs, pages); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count) {
  std::uint64_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end));
    }
    previous = end;
  }
  if (!ends.empty() && previous != slice_count) {
    return invalid(
        fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction, previous, slice_count));
  }
  return {};
}

std::expected<void, PackageError> validate_tile(const TileImage& tile) {
  std::vector<Range> ranges;
  return check_tile(tile, ranges);
}

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto r = check_config_writes(device_config_writes); !r) return r;

  std::vector<std::uint32_t> tile_numbers;
  const std::size_t repeated = first_repeated_tile(tiles, tile_numbers);
  std::vector<Range> ranges;
  const TileImage* passed = nullptr;  // the last tile whose segments were checked, and passed
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    const TileImage& tile = tiles[index];
    if (index == repeated) return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    if (passed != nullptr && same_layout(tile, *passed)) continue;
    if (auto r = check_tile(tile, ranges); !r) return r;
    passed = &tile;
  }

  std::unordered_set<std::string_view> names;
  names.reserve(inputs.size() + outputs.size() + weights.size());
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const auto& binding : *list) {
      if (auto r = check_binding(binding, tile_numbers, names); !r) return r;
    }
  }

  return check_host_exchange(host_exchange);
}

}  // namespace brelvane
