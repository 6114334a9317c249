// The link plan: one layout and one relocation walk for every tile, then per tile either a patch
// of the per-tile fields or a fresh link.
//
// A tile is made in one path. `link_tile` decides how, once: it works out each per-tile field's
// bits for the tile's values and keeps them, or, where the plan cannot patch, links the tile
// afresh, the only place a tile is linked, and keeps that image and entry (or returns that link's
// failure). `write_tile` then writes the image so decided, the planned bytes with the kept bits
// stored into each field's places, or the fresh image; it neither decides nor fails. The build
// calls `link_tile` once per tile, in tile order, and `write_tile` as the package is written.
//
// Patching a tile gives exactly the bytes and entry of a fresh link with its values because:
// 1. The laid-out link does not read per-tile values: parsing, reachability, layout, section
//    contents and the symbol table decide nothing by an external's value (link_test
//    Link.ExternalsChangeOnlyTheRelocatedBytes), so the plan's image and placements are every
//    tile's.
// 2. A record's checks never read the image: whether it fails, and with which message, depends
//    only on its type, value and bounds (relocation_test FieldShape.FailsAlikeOnEveryBackground),
//    so a field that takes a tile's values encoded into zero bytes says what the fresh link says.
// 3. The masks equal what the encoder writes (relocation_test
//    FieldShape.MaskIsWhatTheEncoderWritesOnEveryBackground), so the planned word's bits outside
//    the mask, kept once, and the field's bits make the word the encoder would make.
// 4. No per-tile field shares bytes with another record, or the plan does not patch
//    (link_plan_test LinkPlan.LinksAfreshOnlyWhereAPerTileRecordSharesBytes), so the order of
//    the records does not matter and the fixed records' bytes in the plan are final.
// A tile is patched only when the walk met no failure, every per-tile field lies inside its
// section and every field takes the tile's values: then no record of a fresh link fails either.
// Any other tile is linked afresh, which is the reference for its bytes and its first error; a
// failing build costs one fresh link at its first failing tile. link_plan_test
// LinkPlan.TilesEqualFreshLinksOfEveryFixture and the link fuzz target compare what link_tile and
// write_tile make with fresh links.

#include "elf/link_plan.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "elf/link_steps.hpp"
#include "elf/relocation.hpp"
#include "support/assert.hpp"
#include "support/little_endian.hpp"
#include "support/log.hpp"

namespace brelvane {

namespace {

// Whether any byte that a per-tile record writes is also written by another record: then the
// order of the two matters, and the record cannot be applied later on its own.
bool per_tile_fields_shared(std::span<const PlacedRecord> records) {
  struct Extent {
    std::uint64_t start;
    std::uint64_t end;
    bool per_tile;
  };
  std::vector<Extent> fields;
  fields.reserve(records.size());
  for (const PlacedRecord& record : records) {
    const std::uint64_t start = std::uint64_t{record.section_offset} + record.offset;
    fields.push_back({start, start + field_width(record.type), record.per_tile.has_value()});
  }
  std::ranges::sort(fields, {}, &Extent::start);
  // A field overlaps an earlier one (by start) exactly when it starts before that one's end.
  std::uint64_t end = 0;           // the furthest end of the fields so far
  std::uint64_t per_tile_end = 0;  // the same of the per-tile fields
  for (const Extent& field : fields) {
    if (field.start == field.end) continue;  // writes nothing
    if (field.start < per_tile_end || (field.per_tile && field.start < end)) return true;
    end = std::max(end, field.end);
    if (field.per_tile) per_tile_end = std::max(per_tile_end, field.end);
  }
  return false;
}

// The bits that a field of `width` bytes at `at` leaves alone: those outside `written`. Only
// four-byte fields replace part of their bytes (field_shape), so what a field keeps fits 32 bits.
std::uint32_t kept_bits(const std::byte* at, std::uint32_t width, std::uint64_t written) {
  std::uint64_t word = 0;
  for (std::uint32_t i = 0; i < width; ++i) word |= std::uint64_t{std::to_integer<std::uint8_t>(at[i])} << (8 * i);
  const std::uint64_t kept = word & ~written;
  BRELVANE_ASSERT(kept <= 0xFFFFFFFF, "only four-byte fields keep bits of their word");
  return static_cast<std::uint32_t>(kept);
}

// Writes each place's kept bits with the tile's `bits` into its sizeof(T) bytes: the word is
// whole after the copy of the planned image, and needs no reading back.
template <class T, class Place>
void store_fields(std::span<std::byte> out, std::span<const Place> places, std::uint64_t bits) {
  for (const Place& place : places) store_le(out.data() + place.offset, static_cast<T>(place.kept | bits));
}

}  // namespace

LinkPlan::LinkPlan(LinkPlan&&) noexcept = default;
LinkPlan& LinkPlan::operator=(LinkPlan&&) noexcept = default;
LinkPlan::~LinkPlan() = default;

std::expected<LinkPlan, ElfError> LinkPlan::make(std::span<const std::span<const std::byte>> objects,
                                                 LinkOptions options, std::vector<std::string> per_tile) {
  log_link_start("planning tile link", objects.size(), options, per_tile);
  auto laid_out = lay_out(objects, options, false);
  if (!laid_out) return std::unexpected(laid_out.error());
  LinkPlan plan;
  plan.inputs_.assign(objects.begin(), objects.end());
  plan.per_tile_ = std::move(per_tile);
  plan.laid_out_ = std::make_unique<LaidOutLink>(std::move(*laid_out));
  plan.segments_ = merge_segments(plan.laid_out_->placements);

  std::vector<PlacedRecord> records;
  const bool relocated = relocate_placed(*plan.laid_out_, plan.per_tile_, options.image_base, &records).has_value();
  plan.per_tile_records_ = static_cast<std::size_t>(
      std::ranges::count_if(records, [](const PlacedRecord& record) { return record.per_tile.has_value(); }));
  bool has_entry = true;
  if (const auto external = std::ranges::find(plan.per_tile_, options.entry_symbol); external != plan.per_tile_.end())
    plan.entry_external_ = static_cast<std::size_t>(external - plan.per_tile_.begin());
  else if (const auto entry = entry_address(plan.laid_out_->symbols, options.entry_symbol))
    plan.entry_ = *entry;
  else
    has_entry = false;
  plan.patches_fields_ = relocated && has_entry && !per_tile_fields_shared(records) && plan.find_fields(records);
  plan.options_ = std::move(options);
  if (log_enabled())
    log_event(LogLevel::Debug, "tile link planned",
              {{"bytes", std::to_string(plan.image_size())},
               {"symbols", std::to_string(plan.symbols().size())},
               {"per_tile_records", std::to_string(plan.per_tile_records_)},
               {"relink_each_tile", plan.patches_fields_ ? "no" : "yes"}});
  return plan;
}

// Each per-tile field's places, and what its word holds besides the field, from the planned
// image, in which no other record writes into a per-tile field's bytes. False when a field that
// writes bytes lies outside its section: every tile then fails, as a fresh link says how.
bool LinkPlan::find_fields(std::span<const PlacedRecord> records) {
  std::map<std::tuple<std::size_t, std::int64_t, std::uint32_t>, std::vector<std::size_t>> offsets;
  for (const PlacedRecord& record : records) {
    if (!record.per_tile) continue;
    const std::uint32_t width = field_width(record.type);
    auto& places = offsets[{*record.per_tile, record.addend, record.type}];
    if (width == 0) continue;  // writes nothing, wherever it lies; only its value is checked
    if (record.offset > record.section_size || record.section_size - record.offset < width) return false;
    places.push_back(record.section_offset + record.offset);
  }
  const std::span<const std::byte> image = laid_out_->bytes;
  for (auto& [key, at] : offsets) {
    const auto& [external, addend, type] = key;
    const std::uint32_t width = field_width(type);
    fields_.push_back({external, addend, type, width, field_places_.size(), field_places_.size() + at.size()});
    // The image spans 32-bit addresses, so its offsets fit 32 bits.
    for (const std::size_t offset : at)
      field_places_.push_back(
          {static_cast<std::uint32_t>(offset), kept_bits(image.data() + offset, width, field_shape(type).mask)});
  }
  return true;
}

std::size_t LinkPlan::image_size() const { return laid_out_->bytes.size(); }

const std::map<std::string, std::uint32_t, std::less<>>& LinkPlan::symbols() const { return laid_out_->symbols; }

std::span<const ObjectFile> LinkPlan::objects() const { return laid_out_->objects; }

const PlacedSection* LinkPlan::first_placement(std::size_t object_index, std::size_t section_index) const {
  return laid_out_->where.find(object_index, section_index);
}

std::optional<std::size_t> LinkPlan::per_tile_external(std::size_t object_index, std::uint32_t symbol_index) const {
  return per_tile_symbol(laid_out_->objects[object_index], symbol_index, per_tile_);
}

// A field encoded alone, into zero bytes: the bits it writes are those of its type's mask,
// whatever its word held before. False when the field does not take its value. The bits come
// back through `bits` and the answer in a register: returned together as an optional, they go
// through the stack, where a one-byte store read back as eight bytes stalls every call.
bool LinkPlan::field_bits(const Field& field, std::span<const std::uint32_t> values, std::uint64_t& bits) const {
  std::array<std::byte, 8> zeros{};
  const std::int64_t target = values[field.external];
  if (relocate(std::span(zeros).first(field.width), 0, field.type, target, field.addend, options_.image_base))
    return false;
  bits = load_le<std::uint64_t>(zeros.data());
  return true;
}

std::span<std::uint64_t> LinkPlan::Tile::make_field_bits(std::size_t count) {
  field_count_ = count;
  if (count <= inline_fields) return std::span(inline_bits_).first(count);
  heap_bits_.resize(count);
  return heap_bits_;
}

std::span<const std::uint64_t> LinkPlan::Tile::field_bits() const {
  if (field_count_ <= inline_fields) return std::span(inline_bits_).first(field_count_);
  return heap_bits_;
}

std::expected<LinkPlan::Tile, ElfError> LinkPlan::link_tile(std::span<const std::uint32_t> values) const {
  BRELVANE_ASSERT(values.size() == per_tile_.size(), "a value for each per-tile name");
  if (patches_fields_) {
    Tile tile;
    const std::span<std::uint64_t> bits = tile.make_field_bits(fields_.size());
    std::size_t taken = 0;
    while (taken < fields_.size() && field_bits(fields_[taken], values, bits[taken])) ++taken;
    if (taken == fields_.size()) {
      tile.entry_ = entry(values);
      return tile;
    }
  }
  return link_afresh(values);
}

// The reference for a tile's bytes and its first error: `link` with the tile's values.
std::expected<LinkPlan::Tile, ElfError> LinkPlan::link_afresh(std::span<const std::uint32_t> values) const {
  LinkOptions options = options_;
  for (std::size_t i = 0; i < per_tile_.size(); ++i) options.externals.insert_or_assign(per_tile_[i], values[i]);
  auto linked = link(inputs_, options);
  if (!linked) return std::unexpected(linked.error());
  Tile tile;
  tile.how_ = TileLink::LinkAfresh;
  tile.entry_ = linked->entry;
  tile.image_ = std::move(linked->bytes);
  return tile;
}

void LinkPlan::write_tile(const Tile& tile, std::span<std::byte> out) const {
  BRELVANE_ASSERT(out.size() == image_size(), "room for exactly the image");
  if (tile.how_ == TileLink::LinkAfresh) {
    // The layout does not depend on the values, so a fresh link's image is the plan's size.
    BRELVANE_ASSERT(tile.image_.size() == out.size(), "a fresh link lays the image out as the plan");
    std::ranges::copy(tile.image_, out.begin());
    return;
  }
  std::ranges::copy(laid_out_->bytes, out.begin());
  // Each field's bits, encoded once by link_tile, written into all its places.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& field = fields_[i];
    const std::span<const FieldPlace> places(field_places_.data() + field.first, field.last - field.first);
    const std::uint64_t bits = tile.field_bits()[i];
    switch (field.width) {
      case 1:
        store_fields<std::uint8_t>(out, places, bits);
        break;
      case 2:
        store_fields<std::uint16_t>(out, places, bits);
        break;
      case 4:
        store_fields<std::uint32_t>(out, places, bits);
        break;
      case 8:
        store_fields<std::uint64_t>(out, places, bits);
        break;
      default:  // 0: writes nothing
        break;
    }
  }
}

}  // namespace brelvane
