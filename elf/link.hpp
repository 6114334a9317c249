#pragma once
// The tile linker's entry point: parses the objects, keeps what the roots reach, places the kept
// sections, fills the image, resolves symbols, applies every relocation and merges adjacent
// placements into loadable segments. Each relocation and each symbol must lie within its own
// section. A pure function: no state between calls, no file system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "elf/error.hpp"
#include "elf/object.hpp"
#include "elf/placement.hpp"

namespace brelvane {

struct LinkOptions {
  std::uint32_t image_base;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;  // (start, end); empty: image_base to 0xFFFFFFFF
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  std::map<std::string, std::uint32_t, std::less<>> externals;  // values of symbols the objects leave undefined
};

struct LinkedSegment {
  std::uint32_t address;
  std::size_t offset;  // into LinkedImage::bytes
  std::size_t size;
};

struct LinkedImage {
  std::uint32_t base;
  std::uint32_t entry;
  std::vector<std::byte> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t, std::less<>> symbols;
};

std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::byte>> objects,
                                          const LinkOptions& options);

// One link for many tiles whose externals differ only in the values of a few names, the per-tile
// externals. Parsing, reachability, layout, the image with every relocation whose symbol is not
// per-tile, the symbol table and the entry are done once, by `make`; the records of per-tile
// symbols are set aside, and each tile's `link_tile` copies the image and applies them with its
// values. The result is exactly what `link` gives with those values, the same bytes and entry or
// the same failure, because a per-tile record's value and checks depend only on its own field
// and the tile's values: nothing another record writes, unless the two share bytes.
// Both share one front half (parse, reachability, layout, image, symbol table), then a scan that
// sorts every relocation into fixed or per-tile and an apply pass that writes the fixed ones;
// `link` is the plan with no per-tile names.
//
// How a tile is built is chosen once, by `make`, and named by `TileStrategy`:
// - PatchFields: every per-tile field lies inside its section and shares no byte with another
//   record; the records of one field (external, addend, type) write the same bits, worked out
//   once per tile and stored at each of their offsets. A tile whose value does not fit a field
//   falls back to the record walk, which reports the failure a fresh link reports.
// - WalkRecords: some per-tile field reaches outside its section; only the walk in record order
//   reports the first failure as a fresh link does.
// - LinkAfresh: a per-tile record shares bytes with another record, so their order matters;
//   every tile is linked afresh.
class LinkPlan {
 public:
  // A record whose symbol is a per-tile external, left for each tile.
  struct TileRecord {
    std::size_t section_offset;  // the patched placement in the image
    std::size_t section_size;
    std::uint32_t offset;  // within the placement
    std::uint32_t type;
    std::int64_t addend;
    std::size_t external;  // index into the per-tile names
  };

  // `options.externals` must give every per-tile name a value; those values are placeholders,
  // and the symbol table keeps them. The objects must outlive the plan. Fails as `link` fails
  // with any values, where the failure does not depend on them.
  static std::expected<LinkPlan, ElfError> make(std::span<const std::span<const std::byte>> objects,
                                                LinkOptions options, std::vector<std::string> per_tile);

  std::size_t image_size() const { return image_.bytes.size(); }
  // The image's segments and its symbols (with the placeholder values), the same for every tile.
  const std::vector<LinkedSegment>& segments() const { return image_.segments; }
  const std::map<std::string, std::uint32_t, std::less<>>& symbols() const { return image_.symbols; }
  std::span<const TileRecord> tile_records() const { return records_; }
  enum class TileStrategy { PatchFields, WalkRecords, LinkAfresh };
  TileStrategy strategy() const { return strategy_; }
  bool links_each_tile_afresh() const { return strategy_ == TileStrategy::LinkAfresh; }

  // What `link_tile` returns for these values, the entry or the failure, without an image.
  std::expected<std::uint32_t, ElfError> tile_entry(std::span<const std::uint32_t> values) const;

  // What the link read and decided, for a link map: the per-tile names, the parsed objects and
  // where their kept sections were placed.
  std::span<const std::string> per_tile_names() const { return per_tile_; }
  std::span<const ObjectFile> objects() const { return parsed_; }
  std::span<const PlacedSection> placements() const { return placements_; }

  // Links one tile: `values` are the per-tile externals' values, in the order of their names;
  // `out` receives the image and must hold exactly image_size() bytes. Returns the entry.
  std::expected<std::uint32_t, ElfError> link_tile(std::span<const std::uint32_t> values,
                                                   std::span<std::byte> out) const;

 private:
  friend std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::byte>> objects,
                                                   const LinkOptions& options);
  LinkPlan() = default;
  // `make` without its events; `link` is the plan with no per-tile names, reporting its stages.
  static std::expected<LinkPlan, ElfError> build(std::span<const std::span<const std::byte>> objects,
                                                 LinkOptions options, std::vector<std::string> per_tile,
                                                 bool report_stages);
  std::expected<void, ElfError> apply_tile_records(std::span<const std::uint32_t> values,
                                                   std::span<std::byte> out) const;
  std::expected<std::uint32_t, ElfError> relink(std::span<const std::uint32_t> values, std::span<std::byte> out) const;
  bool group_fields();  // false when some per-tile field reaches outside its section
  bool apply_fields(std::span<const std::uint32_t> values, std::span<std::byte> out) const;
  struct Field;
  bool field_bits(const Field& field, std::span<const std::uint32_t> values, std::uint64_t& bits) const;

  // The per-tile records grouped by what they write, for PatchFields: the records of one field
  // (the same external, addend and type) write the same bits into their bytes. Empty otherwise.
  struct Field {
    std::size_t external;
    std::int64_t addend;
    std::uint32_t type;
    std::uint32_t width;  // bytes written
    std::size_t first;    // the field's places: field_places_[first, last)
    std::size_t last;
  };
  // Where a field is written, and the bits of its word that it keeps.
  struct FieldPlace {
    std::uint32_t offset;
    std::uint32_t kept;
  };

  std::vector<std::span<const std::byte>> objects_;
  std::vector<ObjectFile> parsed_;  // views `objects_`
  std::vector<PlacedSection> placements_;
  LinkOptions options_;
  std::vector<std::string> per_tile_;
  LinkedImage image_;                // every record but the per-tile ones applied
  std::vector<TileRecord> records_;  // the per-tile records, in link order
  std::vector<Field> fields_;
  std::vector<FieldPlace> field_places_;
  std::optional<ElfError> failure_;            // a failure that comes after all of `records_`
  std::optional<std::size_t> entry_external_;  // the entry, when it is a per-tile external
  TileStrategy strategy_ = TileStrategy::PatchFields;
};

}  // namespace brelvane
