#pragma once
// The steps that `link` and `LinkPlan` share, internal to the tile linker: the objects laid out
// into an image before any relocation, and the walk that resolves every relocation of a placed
// section in link order, applying each whose target is known and setting aside those whose
// symbol is a per-tile external. `link` walks with no per-tile names; the plan walks once with
// them and patches each tile's fields later.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf/error.hpp"
#include "elf/link.hpp"
#include "elf/object.hpp"
#include "elf/placement.hpp"
#include "elf/reachability.hpp"
#include "elf/relocation.hpp"

namespace brelvane {

using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

// Where each (object, section) went: the first placement of the pair, found in constant time.
class PlacementIndex {
 public:
  PlacementIndex(std::span<const ObjectFile> objects, std::span<const PlacedSection> placements);
  const PlacedSection* find(std::size_t object_index, std::size_t section_index) const {
    const std::size_t* slot = slots_.find({object_index, section_index});
    return slot == nullptr || *slot == 0 ? nullptr : &placements_[*slot - 1];
  }

 private:
  std::span<const PlacedSection> placements_;
  PerSection<std::size_t> slots_;  // placement index + 1; 0 for none
};

// A link laid out, up to its relocations: the objects parsed, what the roots reach kept and
// placed, the image filled with the placed sections' bytes, and the symbol table with the
// externals. Nothing
// here reads a relocation, and no value of the externals decides anything here: they only enter
// the table. `where` views `placements`, whose storage a move keeps in place.
struct LaidOutLink {
  std::vector<ObjectFile> objects;
  std::vector<PlacedSection> placements;
  PlacementIndex where;
  std::vector<std::byte> bytes;
  SymbolTable symbols;
};

// `report_stages`: emit the link's stage events ("retained reachable sections", "resolved linked
// symbols").
std::expected<LaidOutLink, ElfError> lay_out(std::span<const std::span<const std::byte>> objects,
                                             const LinkOptions& options, bool report_stages);

// One relocation record of a placed section, its target resolved: an address known at link time,
// or the index of the per-tile external whose value each tile gives.
struct PlacedRecord {
  std::size_t section_offset;  // the patched section's placement in the image
  std::size_t section_size;
  std::uint32_t offset;  // within the section
  std::uint32_t type;
  std::int64_t addend;
  std::int64_t address;                   // the target, unless it is per-tile
  std::optional<std::uint32_t> per_tile;  // the target's index among the per-tile names
};

// Which per-tile external symbol `index` of `object` is, if it is one: an undefined symbol
// whose name is among them (a definition in the object always wins over an external).
std::optional<std::size_t> per_tile_symbol(const ObjectFile& object, std::uint32_t index,
                                           std::span<const std::string> per_tile);

// Every relocation of every placed section in link order (objects, their sections, each
// section's records): resolved, and written into `image.bytes` unless its target is per-tile.
// Stops at the first failure, which is the link's. `seen`, when given, receives every record the
// walk went through, the per-tile ones unwritten.
std::expected<void, ElfError> relocate_placed(LaidOutLink& image, std::span<const std::string> per_tile,
                                              std::uint32_t image_base, std::vector<PlacedRecord>* seen);

// One record: its target plus its addend, which must neither overflow nor be negative, encoded
// into `section`. The failure, if any; the link and a plan's tiles report exactly these.
[[gnu::always_inline]] inline std::optional<ElfError> relocate(std::span<std::byte> section, std::uint32_t offset,
                                                               std::uint32_t type, std::int64_t target,
                                                               std::int64_t addend, std::uint32_t image_base) {
  std::int64_t value = 0;
  if (__builtin_add_overflow(target, addend, &value)) [[unlikely]]
    return ElfError::link("relocation value overflow");
  if (value < 0) [[unlikely]]
    return ElfError::link("negative relocation value");
  if (const auto fault = encode_relocation(section, offset, type, static_cast<std::uint64_t>(value), image_base))
      [[unlikely]]
    return relocation_error(type, fault);
  return std::nullopt;
}

std::expected<std::uint32_t, ElfError> entry_address(const SymbolTable& symbols, const std::string& entry_symbol);

// Placements that follow each other both in memory and in the image form one segment.
std::vector<LinkedSegment> merge_segments(std::span<const PlacedSection> placements);

std::string hex(std::uint64_t value);

// The debug event that opens a link, `message`: how many objects, where they are placed and the
// entry symbol; for a link plan, the per-tile externals too.
void log_link_start(std::string_view message, std::size_t objects, const LinkOptions& options,
                    std::optional<std::span<const std::string>> per_tile = std::nullopt);

}  // namespace brelvane
