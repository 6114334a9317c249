/*
 * Gives kept sections their addresses and their offsets in one contiguous image. `layout_sections`
 * sorts the regions and walks the objects with one cursor, which `place_section` advances through
 * `fit`. Two positions run side by side: the cursor's address, which jumps between regions, and
 * the layout's `image_size`, which grows only by padding and section bytes. Arithmetic that would
 * wrap is returned as a link error, and the first error ends the layout. `placement` then searches
 * the finished list.
 */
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
  // Zero has no bit set and is refused here too, so `alignment - 1` below cannot wrap.
  if (std::popcount(alignment) != 1) return std::unexpected(fail("non-power-of-two section alignment"));
  const auto raised = checked_add(value, alignment - 1);
  if (!raised) return std::unexpected(fail("alignment overflow"));
  // Clearing the low bits after the addition rounds up: 0x1002 aligned to 8 becomes 0x1009, then
  // 0x1008. An aligned value stays as it is.
  return *raised & ~(alignment - 1);
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment) {
  const auto aligned = align(address, alignment);
  if (!aligned) return std::unexpected(aligned.error());
  // Where `std::size_t` is wider than 32 bits, 0xFFFFFFFD aligned to 4 gives 0x100000000 without
  // overflow above, so the range has to be checked here.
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

namespace {

// The regions in address order; none means one from the image base to the top of the address
// space.
std::expected<std::vector<Region>, ElfError> sorted_regions(std::span<const Region> regions, std::uint32_t image_base) {
  std::vector<Region> sorted;
  if (regions.empty()) {
    sorted.emplace_back(image_base, std::numeric_limits<std::uint32_t>::max());
  } else {
    sorted.assign(regions.begin(), regions.end());
    std::sort(sorted.begin(), sorted.end());
  }
  // Empty and reversed regions are refused, the default one included. `no_room` relies on this
  // when it subtracts start from end.
  for (const Region& region : sorted)
    if (region.first >= region.second) return std::unexpected(fail("invalid executable region"));
  return sorted;
}

// Where the pass has reached: the next free address, in `regions[region]`.
struct Cursor {
  // A view of the sorted vector in `layout_sections`, which must outlive the cursor.
  std::span<const Region> regions;
  std::uint32_t address;
  std::size_t region;
};

// Moves `cursor` to the first address, at or after it, where `size` bytes aligned to `alignment`
// fit inside one region; false when none of the regions left has room.
std::expected<bool, ElfError> fit(Cursor& cursor, std::size_t size, std::size_t alignment) {
  // `region` must be a valid index on entry. After a false result it equals `regions.size()`, so
  // the cursor must not be used for another fit.
  for (;;) {
    const Region& region = cursor.regions[cursor.region];
    const auto aligned = align_address(std::max(cursor.address, region.first), alignment);
    if (!aligned) return std::unexpected(aligned.error());
    cursor.address = *aligned;
    const auto size32 = checked_narrow<std::uint32_t>(size);
    if (!size32) return std::unexpected(fail("section size exceeds address space"));
    const auto end = checked_add(cursor.address, *size32);
    // The end is exclusive: in a region 0x1000 to 0x1100, 16 bytes at 0x10F0 end at 0x1100 and
    // fit, while 20 bytes do not. A sum beyond 32 bits counts as not fitting.
    if (end && *end <= region.second) return true;
    if (++cursor.region == cursor.regions.size()) return false;
    cursor.address = cursor.regions[cursor.region].first;
  }
}

ElfError no_room(const ObjectFile& object, const Section& section, std::size_t size, std::size_t alignment,
                 std::span<const Region> regions, std::size_t image_size) {
  // The full extent of the regions, not what is left of them; the message gives the bytes already
  // placed separately.
  std::uint64_t total = 0;
  for (const Region& region : regions) total += region.second - region.first;
  const auto name = object.section_name(section);
  return ElfError::link(
      fmt::format("retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
                  "image bytes already placed)",
                  name ? *name : std::string_view("?"), size, alignment, format_regions(regions), total, image_size));
}

// Places one kept section of `objects[object_index]` at the cursor and moves the cursor past it.
// Padding before it becomes image bytes only inside the region the pass was in.
std::expected<void, ElfError> place_section(Layout& layout, Cursor& cursor, const ObjectFile& object,
                                            std::size_t object_index, const Section& section) {
  // An alignment of 0 means no constraint in ELF, but `align` would refuse it, so it becomes 1.
  const auto alignment = checked_narrow<std::size_t>(std::max<std::uint32_t>(section.alignment, 1));
  if (!alignment) return std::unexpected(fail("section alignment overflow"));
  const auto size = checked_narrow<std::size_t>(section.size);
  if (!size) return std::unexpected(fail("section size overflow"));

  // Copied before `fit` moves the cursor, because the padding is measured from the old address.
  const Cursor previous = cursor;
  const auto fits = fit(cursor, *size, *alignment);
  if (!fits) return std::unexpected(fits.error());
  if (!*fits) return std::unexpected(no_room(object, section, *size, *alignment, cursor.regions, layout.image_size));
  // From 0x1006 to 0x1008 in one region adds 2 image bytes. After a change of region the section
  // follows the last image byte directly, so address and offset no longer differ by the same
  // amount.
  if (cursor.region == previous.region) {
    const auto padded = checked_add(layout.image_size, std::size_t{cursor.address - previous.address});
    if (!padded) return std::unexpected(fail("image size overflow"));
    layout.image_size = *padded;
  }
  // Recorded after the padding and before the size is added, so the offset is that of the
  // section's first byte.
  layout.placements.push_back({object_index, section.index, cursor.address, layout.image_size, *size});
  const auto image_end = checked_add(layout.image_size, *size);
  if (!image_end) return std::unexpected(fail("image size overflow"));
  layout.image_size = *image_end;
  // The cast loses nothing, since `fit` has already narrowed this size to 32 bits.
  const auto next = checked_add(cursor.address, static_cast<std::uint32_t>(*size));
  if (!next) return std::unexpected(fail("image address overflow"));
  cursor.address = *next;
  return {};
}

}  // namespace

std::expected<Layout, ElfError> layout_sections(std::span<const ObjectFile> objects, const KeptSections& kept,
                                                std::span<const Region> regions, std::uint32_t image_base) {
  const auto sorted = sorted_regions(regions, image_base);
  if (!sorted) return std::unexpected(sorted.error());

  Layout layout;
  std::size_t section_total = 0;
  for (const ObjectFile& object : objects) section_total += object.section_count();
  layout.placements.reserve(std::min(section_total, kept.size()));
  // `sorted` is never empty here, as an empty list was replaced by the default region, so `front`
  // is valid.
  Cursor cursor{*sorted, sorted->front().first, 0};
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const Section& section : objects[o].sections()) {
      // Sections skipped here get no entry, so `placement` fails for them even when they are kept.
      // Zero data counts as loadable and takes up image bytes like the rest.
      if (!kept.contains({o, section.index}) || !is_loadable(section.kind) || section.size == 0) continue;
      if (auto placed = place_section(layout, cursor, objects[o], o, section); !placed)
        return std::unexpected(placed.error());
    }
  }
  return layout;
}

std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placements,
                                                        std::size_t object_index, std::size_t section_index) {
  // The pointer returned refers to the caller's storage and lasts only as long as that does.
  for (const PlacedSection& placed : placements)
    if (placed.object_index == object_index && placed.section_index == section_index) return &placed;
  return std::unexpected(fail("symbol refers to discarded section"));
}

}  // namespace brelvane
