#pragma once
// One link for many tiles whose externals differ only in the values of a few names, the per-tile
// externals. The plan lays the objects out and writes every relocation whose symbol is not
// per-tile once; each tile is then made in one path: `link_tile` decides whether its per-tile
// fields are patched with its values or, where that cannot give what `link` gives, links it
// afresh, and `write_tile` writes the image it decided on. Why patching equals a fresh link is
// said at the top of elf/link_plan.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "elf/error.hpp"
#include "elf/link.hpp"
#include "elf/object.hpp"
#include "elf/placement.hpp"

namespace brelvane {

struct LaidOutLink;
struct PlacedRecord;

class LinkPlan {
 public:
  // `options.externals` must give every per-tile name a value; those values are placeholders,
  // and the symbol table keeps them. The objects must outlive the plan. Fails as `link` fails
  // with any values, where the failure does not depend on them (parsing, reachability, layout,
  // section contents, the symbol table).
  static std::expected<LinkPlan, ElfError> make(std::span<const std::span<const std::byte>> objects,
                                                LinkOptions options, std::vector<std::string> per_tile);
  LinkPlan(LinkPlan&&) noexcept;
  LinkPlan& operator=(LinkPlan&&) noexcept;
  ~LinkPlan();

  std::size_t image_size() const;
  // The image's segments and its symbols (with the placeholder values), the same for every tile.
  const std::vector<LinkedSegment>& segments() const { return segments_; }
  const std::map<std::string, std::uint32_t, std::less<>>& symbols() const;

  // How a tile is made: its per-tile fields patched into the planned image, or a fresh link.
  enum class TileLink { PatchFields, LinkAfresh };

  // One tile as `link_tile` made it: the decision, the entry, and what the image needs besides
  // the plan, the bits of each per-tile field or the freshly linked image.
  class Tile {
   public:
    TileLink how() const { return how_; }
    std::uint32_t entry() const { return entry_; }

   private:
    friend class LinkPlan;
    // Patched: each field's bits, in the order of fields_. A runtime has few per-tile fields, and a
    // build makes every tile: their bits live in the tile itself, as an allocation a tile cost the
    // default build a tenth of its instructions; only a runtime with more fields takes the heap.
    static constexpr std::size_t inline_fields = 8;
    std::span<std::uint64_t> make_field_bits(std::size_t count);
    std::span<const std::uint64_t> field_bits() const;

    TileLink how_ = TileLink::PatchFields;
    std::uint32_t entry_ = 0;
    std::size_t field_count_ = 0;
    std::array<std::uint64_t, inline_fields> inline_bits_{};
    std::vector<std::uint64_t> heap_bits_;
    std::vector<std::byte> image_;  // linked afresh: the whole image
  };

  // Links one tile; `values` are the per-tile externals' values, in the order of their names.
  // Decides, once, how the tile is made: patched when the plan met no failure, no per-tile field
  // lies outside its section or shares a byte with another record, and every field takes the
  // tile's values; otherwise linked afresh, here and only here. Returns the tile, or the failure
  // of a fresh link with these values.
  std::expected<Tile, ElfError> link_tile(std::span<const std::uint32_t> values) const;

  // Writes the image of a tile that `link_tile` made into `out`, which must hold exactly
  // image_size() bytes. Decides and fails nothing.
  void write_tile(const Tile& tile, std::span<std::byte> out) const;

  // What the link read and decided, for a link map and for tests: the per-tile names, the parsed
  // objects, the first placement of a section (null when it was discarded), which per-tile
  // external a symbol is (none when it is not one), and how many records the plan left to tiles.
  std::span<const std::string> per_tile_names() const { return per_tile_; }
  std::span<const ObjectFile> objects() const;
  const PlacedSection* first_placement(std::size_t object_index, std::size_t section_index) const;
  std::optional<std::size_t> per_tile_external(std::size_t object_index, std::uint32_t symbol_index) const;
  std::size_t per_tile_records() const { return per_tile_records_; }

 private:
  // The records of one field (the same external, addend and type) write the same bits, at each
  // of its places: field_places_[first, last).
  struct Field {
    std::size_t external;
    std::int64_t addend;
    std::uint32_t type;
    std::uint32_t width;  // bytes written
    std::size_t first;
    std::size_t last;
  };
  // Where a field is written, and the bits of its word that it keeps.
  struct FieldPlace {
    std::uint32_t offset;
    std::uint32_t kept;
  };

  LinkPlan() = default;
  bool find_fields(std::span<const PlacedRecord> records);
  bool field_bits(const Field& field, std::span<const std::uint32_t> values, std::uint64_t& bits) const;
  std::expected<Tile, ElfError> link_afresh(std::span<const std::uint32_t> values) const;
  std::uint32_t entry(std::span<const std::uint32_t> values) const {
    return entry_external_ ? values[*entry_external_] : entry_;
  }

  std::vector<std::span<const std::byte>> inputs_;
  LinkOptions options_;  // with the placeholder values, for fresh links
  std::vector<std::string> per_tile_;
  std::unique_ptr<LaidOutLink> laid_out_;  // its bytes hold every record that is not per-tile
  std::vector<LinkedSegment> segments_;
  std::uint32_t entry_ = 0;
  std::optional<std::size_t> entry_external_;  // the entry, when it is a per-tile external
  std::size_t per_tile_records_ = 0;
  bool patches_fields_ = false;
  std::vector<Field> fields_;  // the per-tile records grouped by what they write
  std::vector<FieldPlace> field_places_;
};

}  // namespace brelvane
