#include "elf/placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "support/checked.hpp"

namespace brelvane {

namespace {

ElfError fail(const char* text) { return ElfError::link(text); }

}  // namespace

std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment) {
  if (std::popcount(alignment) != 1) return std::unexpected(fail("non-power-of-two section alignment"));
  const auto raised = checked_add(value, alignment - 1);
  if (!raised) return std::unexpected(fail("alignment overflow"));
  return *raised & ~(alignment - 1);
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment) {
  const auto aligned = align(address, alignment);
  if (!aligned) return std::unexpected(aligned.error());
  const auto narrow = checked_narrow<std::uint32_t>(*aligned);
  if (!narrow) return std::unexpected(fail("aligned address overflow"));
  return *narrow;
}

std::string format_regions(std::span<const Region> regions) {
  std::string text = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i != 0) text += ", ";
    fmt::format_to(std::back_inserter(text), "({}, {})", regions[i].first, regions[i].second);
  }
  text += "]";
  return text;
}

std::expected<Layout, ElfError> layout_sections(std::span<const ObjectFile> objects, const KeptSections& kept,
                                                std::span<const Region> regions, std::uint32_t image_base) {
  std::vector<Region> sorted;
  if (regions.empty()) {
    sorted.emplace_back(image_base, std::numeric_limits<std::uint32_t>::max());
  } else {
    sorted.assign(regions.begin(), regions.end());
    std::sort(sorted.begin(), sorted.end());
  }
  for (const Region& region : sorted)
    if (region.first >= region.second) return std::unexpected(fail("invalid executable region"));

  Layout layout;
  std::size_t section_total = 0;
  for (const ObjectFile& object : objects) section_total += object.section_count();
  layout.placements.reserve(std::min(section_total, kept.size()));
  std::size_t region_index = 0;
  std::uint32_t address = sorted.front().first;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectFile& object = objects[o];
    for (const Section& section : object.sections()) {
      if (!kept.contains({o, section.index}) || !is_loadable(section.kind) || section.size == 0) continue;
      const auto alignment = checked_narrow<std::size_t>(std::max<std::uint32_t>(section.alignment, 1));
      if (!alignment) return std::unexpected(fail("section alignment overflow"));
      const auto size = checked_narrow<std::size_t>(section.size);
      if (!size) return std::unexpected(fail("section size overflow"));

      const std::uint32_t previous_address = address;
      const std::size_t previous_region = region_index;
      for (;;) {
        const auto aligned = align_address(std::max(address, sorted[region_index].first), *alignment);
        if (!aligned) return std::unexpected(aligned.error());
        address = *aligned;
        const auto size32 = checked_narrow<std::uint32_t>(*size);
        if (!size32) return std::unexpected(fail("section size exceeds address space"));
        const auto end = checked_add(address, *size32);
        if (end && *end <= sorted[region_index].second) break;
        if (++region_index == sorted.size()) {
          std::uint64_t total = 0;
          for (const Region& region : sorted) total += region.second - region.first;
          const auto name = object.section_name(section);
          return std::unexpected(ElfError::link(fmt::format(
              "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
              "image bytes already placed)",
              name ? *name : std::string_view("?"), *size, *alignment, format_regions(sorted), total,
              layout.image_size)));
        }
        address = sorted[region_index].first;
      }
      if (region_index == previous_region) {
        const auto padded = checked_add(layout.image_size, std::size_t{address - previous_address});
        if (!padded) return std::unexpected(fail("image size overflow"));
        layout.image_size = *padded;
      }
      layout.placements.push_back({o, section.index, address, layout.image_size, *size});
      const auto cursor = checked_add(layout.image_size, *size);
      if (!cursor) return std::unexpected(fail("image size overflow"));
      layout.image_size = *cursor;
      const auto next = checked_add(address, static_cast<std::uint32_t>(*size));
      if (!next) return std::unexpected(fail("image address overflow"));
      address = *next;
    }
  }
  return layout;
}

std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placements,
                                                        std::size_t object_index, std::size_t section_index) {
  for (const PlacedSection& placed : placements)
    if (placed.object_index == object_index && placed.section_index == section_index) return &placed;
  return std::unexpected(fail("symbol refers to discarded section"));
}

}  // namespace brelvane
