#pragma once
// Section placement: one forward pass, first fit in region order. Kept loadable sections are laid
// out in input order, each at the next suitably aligned address; a section that does not fit the
// rest of the current region moves the pass on to the next region for good. Padding inside a
// region becomes zero bytes of the image; moving to another region adds none.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "elf/error.hpp"
#include "elf/object.hpp"
#include "elf/reachability.hpp"

namespace brelvane {

struct PlacedSection {
  std::size_t object_index;
  std::size_t section_index;
  std::uint32_t address;
  std::size_t offset;
  std::size_t size;
};

using Region = std::pair<std::uint32_t, std::uint32_t>;  // start, end (exclusive)

struct Layout {
  std::vector<PlacedSection> placements;
  std::size_t image_size = 0;
};

std::expected<std::size_t, ElfError> align(std::size_t value, std::size_t alignment);
std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment);

// `regions` empty means one region from `image_base` to 0xFFFFFFFF.
std::expected<Layout, ElfError> layout_sections(std::span<const ObjectFile> objects, const KeptSections& kept,
                                                std::span<const Region> regions, std::uint32_t image_base);

// The first placement of the section, or "symbol refers to discarded section".
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placements,
                                                        std::size_t object_index, std::size_t section_index);

// Region lists as messages show them: [(start, end), ...] in decimal.
std::string format_regions(std::span<const Region> regions);

}  // namespace brelvane
