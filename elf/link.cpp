#include "elf/link.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "elf/object.hpp"
#include "elf/placement.hpp"
#include "elf/reachability.hpp"
#include "elf/relocation.hpp"
#include "support/assert.hpp"
#include "support/checked.hpp"
#include "support/little_endian.hpp"
#include "support/log.hpp"

namespace brelvane {

namespace {

using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

ElfError fail(const char* text) { return ElfError::link(text); }

// A label may sit at the very end of its section, but not beyond it: past the end lie the bytes
// of whatever was placed next.
bool lies_outside(const Symbol& symbol, const PlacedSection& placed) { return symbol.value > placed.size; }

[[gnu::cold]] ElfError outside_its_section(std::string_view name) {
  return ElfError::link(fmt::format("symbol {} lies outside its section", name));
}

// Where each (object, section) went: the first placement of the pair, found in constant time.
class PlacementIndex {
 public:
  PlacementIndex(std::span<const ObjectFile> objects, std::span<const PlacedSection> placements)
      : placements_(placements), slots_(objects, 0) {
    for (std::size_t i = placements.size(); i-- > 0;)
      *slots_.find({placements[i].object_index, placements[i].section_index}) = i + 1;
  }

  const PlacedSection* find(std::size_t object_index, std::size_t section_index) const {
    const std::size_t* slot = slots_.find({object_index, section_index});
    return slot == nullptr || *slot == 0 ? nullptr : &placements_[*slot - 1];
  }

 private:
  std::span<const PlacedSection> placements_;
  PerSection<std::size_t> slots_;  // placement index + 1; 0 for none
};

// What a relocation's symbol stands for: an address known when the objects are linked, or one
// of the per-tile externals, whose value each tile gives. Unresolved until the scan works it out.
class Target {
 public:
  Target() = default;
  static Target address(std::int64_t value) { return Target(Kind::Address, value); }
  static Target per_tile(std::size_t external) { return Target(Kind::PerTile, static_cast<std::int64_t>(external)); }

  bool resolved() const { return kind_ != Kind::Unresolved; }
  bool is_per_tile() const { return kind_ == Kind::PerTile; }
  std::int64_t address() const { return value_; }
  std::size_t external() const { return static_cast<std::size_t>(value_); }

 private:
  enum class Kind : std::uint8_t { Unresolved, Address, PerTile };
  Target(Kind kind, std::int64_t value) : kind_(kind), value_(value) {}
  Kind kind_ = Kind::Unresolved;
  std::int64_t value_ = 0;  // the address, or the index of the per-tile external
};

// One relocation record as the scan found it: where it writes (its section's placement in the
// image and its offset there), what it writes, and what its symbol stands for.
struct ScannedRecord {
  std::size_t section_offset;
  std::size_t section_size;
  std::uint32_t offset;
  std::uint32_t type;
  std::int64_t addend;
  Target target;
};

// Which per-tile external symbol `index` of `object` is, if it is one: an undefined symbol
// whose name is among them (a definition in the object always wins over an external).
std::optional<std::size_t> per_tile_symbol(const ObjectFile& object, std::uint32_t index,
                                           std::span<const std::string> per_tile) {
  if (per_tile.empty()) return std::nullopt;
  const auto symbol = object.symbol(index);
  if (!symbol || !symbol->is_undefined() || !symbol->name) return std::nullopt;
  const auto found = std::ranges::find(per_tile, *symbol->name);
  if (found == per_tile.end()) return std::nullopt;
  return static_cast<std::size_t>(found - per_tile.begin());
}

// The value a relocation's symbol stands for.
std::expected<std::int64_t, ElfError> relocation_target(const ObjectFile& object, std::size_t object_index,
                                                        std::uint32_t symbol_index, const PlacementIndex& where,
                                                        const SymbolTable& table) {
  const auto symbol = object.symbol(symbol_index);
  if (!symbol) return std::unexpected(symbol.error());
  if (symbol->is_undefined()) {
    const auto name = object.required_symbol_name(*symbol);
    if (!name) return std::unexpected(name.error());
    const auto found = table.find(*name);
    if (found == table.end()) return std::unexpected(ElfError::link(fmt::format("undefined symbol {}", *name)));
    return found->second;
  }
  if (symbol->is_absolute()) return symbol->value;
  // The object's own definition wins over the table, so externals never redirect it.
  const auto index = symbol->section_index();
  if (!index) return std::unexpected(fail("relocation symbol has no section"));
  const PlacedSection* placed = where.find(object_index, *index);
  if (placed == nullptr) return std::unexpected(fail("symbol refers to discarded section"));
  if (lies_outside(*symbol, *placed)) {
    const auto name = object.required_symbol_name(*symbol);
    if (!name) return std::unexpected(name.error());
    return std::unexpected(outside_its_section(*name));
  }
  return std::int64_t{placed->address} + symbol->value;
}

// One record: its target plus its addend, which must neither overflow nor be negative, encoded
// into `section`. The failure, if any; the link and a plan's tiles report exactly these.
[[gnu::always_inline]] inline std::optional<ElfError> relocate(std::span<std::byte> section, std::uint32_t offset,
                                                               std::uint32_t type, std::int64_t target,
                                                               std::int64_t addend, std::uint32_t image_base) {
  std::int64_t value = 0;
  if (__builtin_add_overflow(target, addend, &value)) [[unlikely]]
    return fail("relocation value overflow");
  if (value < 0) [[unlikely]]
    return fail("negative relocation value");
  if (const auto fault = encode_relocation(section, offset, type, static_cast<std::uint64_t>(value), image_base))
      [[unlikely]]
    return relocation_error(type, fault);
  return std::nullopt;
}

// Reads the records of one relocation table, each with its symbol's target; `targets` caches
// them per symbol, unresolved until `resolve` works one out. Entry 0, the record without a
// symbol, is never filled, so one test sends both that record and a symbol index beyond the
// table to the slow path.
template <bool Rela, class Resolve>
std::expected<void, ElfError> scan_table(const RelocationTable& table, const PlacedSection& patched,
                                         std::span<Target> targets, const Resolve& resolve,
                                         std::vector<ScannedRecord>& records) {
  for (std::size_t k = 0, count = table.size(); k < count; ++k) {
    const Relocation record = table.record<Rela>(k);
    Target target = record.symbol < targets.size() ? targets[record.symbol] : Target();
    if (!target.resolved()) [[unlikely]] {
      if (record.symbol == 0) return std::unexpected(fail("unsupported relocation target Absolute"));
      const auto found = resolve(record.symbol);
      if (!found) return std::unexpected(found.error());
      target = targets[record.symbol] = *found;
    }
    records.push_back({patched.offset, patched.size, record.offset, record.type, record.addend, target});
  }
  return {};
}

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

std::string format_symbols(const SymbolTable& symbols) {
  std::string text = "[";
  for (const auto& [name, value] : symbols) {
    if (text.size() > 1) text += ", ";
    fmt::format_to(std::back_inserter(text), "({}, 0x{:x})", name, value);
  }
  text += "]";
  return text;
}

std::expected<std::vector<ObjectFile>, ElfError> parse_objects(std::span<const std::span<const std::byte>> objects) {
  std::vector<ObjectFile> parsed;
  parsed.reserve(objects.size());
  for (const auto bytes : objects) {
    auto object = ObjectFile::parse(bytes);
    if (!object) return std::unexpected(object.error());
    parsed.push_back(std::move(*object));
  }
  return parsed;
}

// The entry symbol first, then the retained symbols in order.
std::vector<std::string_view> root_symbols(const LinkOptions& options) {
  std::vector<std::string_view> roots;
  roots.reserve(options.retained_symbols.size() + 1);
  roots.emplace_back(options.entry_symbol);
  for (const auto& name : options.retained_symbols) roots.emplace_back(name);
  return roots;
}

// The image is built by appending: placements come in ascending offsets, each after the end of
// the one before, so padding and zero-initialised sections are zeros appended on the way and no
// byte is written twice.
std::expected<std::vector<std::byte>, ElfError> fill_image(std::span<const ObjectFile> objects, const Layout& layout) {
  std::vector<std::byte> bytes;
  bytes.reserve(layout.image_size);
  std::vector<std::byte> scratch;  // decompressed contents, when a section needs it
  for (const PlacedSection& placed : layout.placements) {
    const ObjectFile& object = objects[placed.object_index];
    const auto section = object.section(placed.section_index);
    if (!section) return std::unexpected(section.error());
    if ((*section)->kind == SectionKind::ZeroData) continue;
    const auto contents = object.contents(**section, scratch);
    if (!contents) return std::unexpected(contents.error());
    if (contents->size() != placed.size) return std::unexpected(fail("section data size mismatch"));
    bytes.resize(placed.offset);
    bytes.insert(bytes.end(), contents->begin(), contents->end());
  }
  bytes.resize(layout.image_size);
  return bytes;
}

// The value a symbol contributes to the table, or nothing when it has no place there: named
// definitions in placed sections and named global absolute symbols.
std::expected<std::optional<std::uint32_t>, ElfError> table_value(std::size_t object_index, const Symbol& symbol,
                                                                  std::string_view name, const PlacementIndex& where) {
  if (symbol.is_absolute()) {
    if (symbol.is_local()) return std::nullopt;
    return symbol.value;  // 32 bits wide in ELF32: an absolute value always fits
  }
  const auto index = symbol.section_index();
  const PlacedSection* placed = index ? where.find(object_index, *index) : nullptr;
  if (placed == nullptr) return std::nullopt;
  const auto address = checked_add(placed->address, symbol.value);
  if (lies_outside(symbol, *placed)) return std::unexpected(outside_its_section(name));
  if (!address) return std::unexpected(fail("symbol address overflow"));
  return *address;
}

struct NamedValue {
  std::string_view name;
  std::uint32_t value;
};

// The named definitions in walk order (objects in order, each object's symbols in table order),
// up to the first symbol that cannot take its place, whose failure `stop` then holds: a name
// repeated before that symbol is reported first.
struct NamedDefinitions {
  std::vector<NamedValue> values;
  std::optional<ElfError> stop;
};

// Local definitions with a name enter the table as global ones do, so a local name repeated in
// two objects is a duplicate: the image's symbol table is one flat name space, and the rules this
// linker follows make the collision an error rather than keep either definition.
NamedDefinitions named_definitions(std::span<const ObjectFile> objects, const PlacementIndex& where) {
  NamedDefinitions definitions;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectFile& object = objects[o];
    for (const Symbol& symbol : object.symbols()) {
      if (!symbol.is_absolute() && !symbol.definition) continue;
      const auto name = symbol.name;
      if (!name || name->empty()) continue;
      const auto value = table_value(o, symbol, *name, where);
      if (!value) {
        definitions.stop = value.error();
        return definitions;
      }
      if (*value) definitions.values.push_back({*name, **value});
    }
  }
  return definitions;
}

// The first eight bytes of `name`, zero-padded, as an integer whose order is the names' order:
// sorting by it first settles most comparisons of names without reading them again.
std::uint64_t order_prefix(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i)
    prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return prefix;
}

// The definitions, each name once, then the externals replacing what they name. A name defined
// twice fails with the first repeat in walk order. The table is built from the definitions
// sorted by name, so that every node is appended at the end of the map and a repeated name
// shows as neighbours: inserting the names in walk order instead made bench_elf's BM_LinkHeavy
// (2,000 global symbols) about 0.2 ms slower on top of a 0.3 ms link.
std::expected<SymbolTable, ElfError> symbol_table(std::span<const ObjectFile> objects, const PlacementIndex& where,
                                                  const SymbolTable& externals) {
  const NamedDefinitions definitions = named_definitions(objects, where);
  const auto& named = definitions.values;
  struct Position {
    std::uint64_t prefix;
    std::uint32_t walk;  // index into `named`
  };
  std::vector<Position> order(named.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {order_prefix(named[i].name), i};
  std::ranges::sort(order, [&](const Position& a, const Position& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int compared = named[a.walk].name.compare(named[b.walk].name);
    return compared != 0 ? compared < 0 : a.walk < b.walk;
  });
  std::optional<std::uint32_t> first_repeat;  // walk position of the earliest second definition
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint32_t walk = order[i].walk;
    if (named[walk].name == named[order[i - 1].walk].name && (!first_repeat || walk < *first_repeat))
      first_repeat = walk;
  }
  if (first_repeat)
    return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", named[*first_repeat].name)));
  if (definitions.stop) return std::unexpected(*definitions.stop);

  SymbolTable table;
  for (const Position& at : order) table.emplace_hint(table.end(), named[at.walk].name, named[at.walk].value);
  for (const auto& [name, value] : externals) table.insert_or_assign(name, value);
  return table;
}

// A link in two passes. The scan reads every relocation of every placed section, in object,
// section and record order, and sorts it by its target: fixed (an address known now) or
// per-tile. It writes nothing. The apply pass then writes the fixed records into the image, in
// the same order, and sets the per-tile ones aside for the tiles. A per-tile record can be
// applied later and on its own because its value and its checks depend only on its own field and
// the tile's values, never on what another record writes, unless the two share bytes
// (`per_tile_fields_shared`). A plain link is the case with no per-tile names.
struct Scan {
  std::vector<ScannedRecord> records;
  // The failure that ended the scan (a symbol that cannot be resolved, a malformed table):
  // `records` holds the records before it, so the apply pass, which may fail on one of those,
  // reports whichever failure a link meets first.
  std::optional<ElfError> stop;
};

// Targets are worked out once per symbol: most records share a few symbols.
Scan scan_relocations(std::span<const ObjectFile> objects, const PlacementIndex& where, const SymbolTable& symbols,
                      std::span<const std::string> per_tile) {
  Scan scan;
  std::vector<Target> targets;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectFile& object = objects[o];
    targets.assign(object.symbol_count(), Target());
    const auto resolve = [&](std::uint32_t symbol) -> std::expected<Target, ElfError> {
      if (const auto external = per_tile_symbol(object, symbol, per_tile)) return Target::per_tile(*external);
      const auto address = relocation_target(object, o, symbol, where, symbols);
      if (!address) return std::unexpected(address.error());
      return Target::address(*address);
    };
    for (const Section& section : object.sections()) {
      if (!object.has_relocations(section)) continue;
      const PlacedSection* patched = where.find(o, section.index);
      if (patched == nullptr) continue;
      // One loop for each record size.
      auto scanned = object.for_each_relocation_table(section, [&](const RelocationTable& table) {
        return table.rela() ? scan_table<true>(table, *patched, targets, resolve, scan.records)
                            : scan_table<false>(table, *patched, targets, resolve, scan.records);
      });
      if (!scanned) {
        scan.stop = scanned.error();
        return scan;
      }
    }
  }
  return scan;
}

// What the apply pass leaves: the per-tile records in link order, how many records it went
// through, and the failure every tile reports once its per-tile records pass: the first fixed
// record that fails, or else the scan's stop.
struct Applied {
  std::vector<LinkPlan::TileRecord> per_tile;
  std::size_t reached = 0;
  std::optional<ElfError> failure;
};

Applied apply_fixed(const Scan& scan, std::span<std::byte> image, std::uint32_t image_base) {
  Applied applied;
  for (const ScannedRecord& record : scan.records) {
    ++applied.reached;
    if (record.target.is_per_tile()) {
      applied.per_tile.push_back({record.section_offset, record.section_size, record.offset, record.type, record.addend,
                                  record.target.external()});
      continue;
    }
    const auto section = image.subspan(record.section_offset, record.section_size);
    if (auto failure = relocate(section, record.offset, record.type, record.target.address(), record.addend,
                                image_base)) [[unlikely]] {
      applied.failure = std::move(failure);
      return applied;
    }
  }
  applied.failure = scan.stop;
  return applied;
}

// Whether any byte that a per-tile record among `records` writes is also written by another
// record: then the order of the two matters, and a plan cannot apply the per-tile record later
// on its own.
bool per_tile_fields_shared(std::span<const ScannedRecord> records) {
  struct Extent {
    std::uint64_t start;
    std::uint64_t end;
    bool per_tile;
  };
  std::vector<Extent> fields;
  fields.reserve(records.size());
  for (const ScannedRecord& record : records) {
    const std::uint64_t start = std::uint64_t{record.section_offset} + record.offset;
    fields.push_back({start, start + field_width(record.type), record.target.is_per_tile()});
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

std::expected<std::uint32_t, ElfError> entry_address(const SymbolTable& symbols, const std::string& entry_symbol) {
  const auto entry = symbols.find(entry_symbol);
  if (entry == symbols.end())
    return std::unexpected(ElfError::link(fmt::format("missing entry symbol {}", entry_symbol)));
  return entry->second;
}

// Placements that follow each other both in memory and in the image form one segment.
std::vector<LinkedSegment> merge_segments(std::span<const PlacedSection> placements) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& placed : placements) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      if (std::size_t{last.address} + last.size == placed.address && last.offset + last.size == placed.offset) {
        last.size += placed.size;
        continue;
      }
    }
    segments.push_back({placed.address, placed.offset, placed.size});
  }
  return segments;
}

// The front half of every link, whatever the per-tile values: the objects parsed, what the
// roots reach kept and laid out, the image filled and the symbol table built. A link reports
// these stages as debug events; a plan reports itself.
struct FrontHalf {
  std::vector<ObjectFile> parsed;
  std::vector<PlacedSection> placements;
  std::vector<std::byte> bytes;
  SymbolTable symbols;
};

std::expected<FrontHalf, ElfError> front_half(std::span<const std::span<const std::byte>> objects,
                                              const LinkOptions& options, bool report_stages) {
  auto parsed = parse_objects(objects);
  if (!parsed) return std::unexpected(parsed.error());
  const auto kept = reachable_sections(*parsed, root_symbols(options));
  if (!kept) return std::unexpected(kept.error());
  if (report_stages && log_enabled())
    log_event(LogLevel::Debug, "retained reachable sections", {{"sections", std::to_string(kept->size())}});

  auto layout = layout_sections(*parsed, *kept, options.regions, options.image_base);
  if (!layout) return std::unexpected(layout.error());
  const PlacementIndex where(*parsed, layout->placements);
  auto bytes = fill_image(*parsed, *layout);
  if (!bytes) return std::unexpected(bytes.error());
  auto symbols = symbol_table(*parsed, where, options.externals);
  if (!symbols) return std::unexpected(symbols.error());
  if (report_stages && log_enabled())
    log_event(LogLevel::Debug, "resolved linked symbols", {{"symbols", format_symbols(*symbols)}});
  return FrontHalf{std::move(*parsed), std::move(layout->placements), std::move(*bytes), std::move(*symbols)};
}

}  // namespace

std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::byte>> objects,
                                          const LinkOptions& options) {
  if (log_enabled())
    log_event(LogLevel::Debug, "linking tile image",
              {{"objects", std::to_string(objects.size())},
               {"relocation_base", hex(options.image_base)},
               {"regions", format_regions(options.regions)},
               {"entry", options.entry_symbol}});
  auto plan = LinkPlan::build(objects, options, {}, true);
  if (!plan) return std::unexpected(plan.error());
  if (plan->failure_) return std::unexpected(std::move(*plan->failure_));
  LinkedImage image = std::move(plan->image_);
  if (log_enabled())
    log_event(LogLevel::Debug, "tile image linked",
              {{"bytes", std::to_string(image.bytes.size())},
               {"symbols", std::to_string(image.symbols.size())},
               {"entry", hex(image.entry)}});
  return image;
}

std::expected<LinkPlan, ElfError> LinkPlan::make(std::span<const std::span<const std::byte>> objects,
                                                 LinkOptions options, std::vector<std::string> per_tile) {
  if (log_enabled())
    log_event(LogLevel::Debug, "planning tile link",
              {{"objects", std::to_string(objects.size())},
               {"relocation_base", hex(options.image_base)},
               {"regions", format_regions(options.regions)},
               {"entry", options.entry_symbol},
               {"per_tile", fmt::format("{}", fmt::join(per_tile, ","))}});
  auto plan = build(objects, std::move(options), std::move(per_tile), false);
  if (plan && log_enabled())
    log_event(LogLevel::Debug, "tile link planned",
              {{"bytes", std::to_string(plan->image_.bytes.size())},
               {"symbols", std::to_string(plan->image_.symbols.size())},
               {"per_tile_records", std::to_string(plan->records_.size())},
               {"relink_each_tile", plan->links_each_tile_afresh() ? "yes" : "no"}});
  return plan;
}

std::expected<LinkPlan, ElfError> LinkPlan::build(std::span<const std::span<const std::byte>> objects,
                                                  LinkOptions options, std::vector<std::string> per_tile,
                                                  bool report_stages) {
  auto front = front_half(objects, options, report_stages);
  if (!front) return std::unexpected(front.error());
  LinkPlan plan;
  plan.objects_.assign(objects.begin(), objects.end());
  plan.per_tile_ = std::move(per_tile);
  plan.parsed_ = std::move(front->parsed);
  plan.placements_ = std::move(front->placements);
  plan.image_ = {options.image_base, 0, std::move(front->bytes), merge_segments(plan.placements_),
                 std::move(front->symbols)};

  const Scan scan = scan_relocations(plan.parsed_, PlacementIndex(plan.parsed_, plan.placements_), plan.image_.symbols,
                                     plan.per_tile_);
  Applied applied = apply_fixed(scan, plan.image_.bytes, options.image_base);
  plan.records_ = std::move(applied.per_tile);
  plan.failure_ = std::move(applied.failure);
  if (!plan.failure_) {
    if (const auto external = std::ranges::find(plan.per_tile_, options.entry_symbol);
        external != plan.per_tile_.end()) {
      plan.entry_external_ = static_cast<std::size_t>(external - plan.per_tile_.begin());
    } else if (const auto entry = entry_address(plan.image_.symbols, options.entry_symbol); !entry) {
      plan.failure_ = entry.error();
    } else {
      plan.image_.entry = *entry;
    }
  }
  if (!plan.records_.empty() && per_tile_fields_shared(std::span(scan.records).first(applied.reached)))
    plan.strategy_ = TileStrategy::LinkAfresh;
  else if (!plan.group_fields())
    plan.strategy_ = TileStrategy::WalkRecords;
  plan.options_ = std::move(options);
  return plan;
}

std::expected<std::uint32_t, ElfError> LinkPlan::link_tile(std::span<const std::uint32_t> values,
                                                           std::span<std::byte> out) const {
  BRELVANE_ASSERT(values.size() == per_tile_.size() && out.size() == image_.bytes.size(),
                  "a value for each per-tile name, and room for exactly the image");
  if (strategy_ == TileStrategy::LinkAfresh) return relink(values, out);
  std::ranges::copy(image_.bytes, out.begin());
  const bool patched = strategy_ == TileStrategy::PatchFields && apply_fields(values, out);
  if (!patched) {
    if (auto applied = apply_tile_records(values, out); !applied) return std::unexpected(applied.error());
  }
  if (failure_) return std::unexpected(*failure_);
  return entry_external_ ? values[*entry_external_] : image_.entry;
}

namespace {

// The failure of one per-tile record with `value`, found without the image: a record's checks
// look only at its value and at where its field lies in its section, never at the bytes there.
// A field inside the section is encoded alone, into scratch bytes; one outside fails the bounds
// checks against an empty section as it fails them against its own.
std::optional<ElfError> record_failure(const LinkPlan::TileRecord& record, std::uint32_t value,
                                       std::uint32_t image_base) {
  std::array<std::byte, 8> field{};
  const std::uint32_t width = field_width(record.type);
  if (record.offset <= record.section_size && record.section_size - record.offset >= width)
    return relocate(std::span(field).first(width), 0, record.type, value, record.addend, image_base);
  return relocate({}, record.offset, record.type, value, record.addend, image_base);
}

}  // namespace

std::expected<std::uint32_t, ElfError> LinkPlan::tile_entry(std::span<const std::uint32_t> values) const {
  BRELVANE_ASSERT(values.size() == per_tile_.size(), "a value for each per-tile name");
  if (strategy_ == TileStrategy::LinkAfresh) {
    std::vector<std::byte> scratch(image_.bytes.size());
    return relink(values, scratch);
  }
  // Fields that all take their values are what link_tile patches, with no failure; otherwise its
  // walk in record order finds the first failing record, and so does this one.
  const bool fields_take_values =
      strategy_ == TileStrategy::PatchFields && std::ranges::all_of(fields_, [&](const Field& field) {
        std::uint64_t bits = 0;
        return field_bits(field, values, bits);
      });
  if (!fields_take_values) {
    for (const TileRecord& record : records_)
      if (auto failure = record_failure(record, values[record.external], image_.base))
        return std::unexpected(std::move(*failure));
  }
  if (failure_) return std::unexpected(*failure_);
  return entry_external_ ? values[*entry_external_] : image_.entry;
}

// The per-tile records, checked and encoded as the apply pass does, with the same failures.
std::expected<void, ElfError> LinkPlan::apply_tile_records(std::span<const std::uint32_t> values,
                                                           std::span<std::byte> out) const {
  for (const TileRecord& record : records_) {
    const auto section = out.subspan(record.section_offset, record.section_size);
    if (auto failure =
            relocate(section, record.offset, record.type, values[record.external], record.addend, image_.base))
      return std::unexpected(std::move(*failure));
  }
  return {};
}

namespace {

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
void patch_fields(std::span<std::byte> out, std::span<const Place> places, std::uint64_t bits) {
  for (const Place& place : places) store_le(out.data() + place.offset, static_cast<T>(place.kept | bits));
}

}  // namespace

// Each per-tile field's place, and what its word holds besides the field, from the planned image:
// in a plan that patches fields, no other record writes into a per-tile field's bytes.
bool LinkPlan::group_fields() {
  std::map<std::tuple<std::size_t, std::int64_t, std::uint32_t>, std::vector<std::size_t>> offsets;
  for (const TileRecord& record : records_) {
    const std::uint32_t width = field_width(record.type);
    if (record.offset > record.section_size || record.section_size - record.offset < width) return false;
    offsets[{record.external, record.addend, record.type}].push_back(record.section_offset + record.offset);
  }
  for (auto& [key, at] : offsets) {
    const auto& [external, addend, type] = key;
    const std::uint32_t width = field_width(type);
    fields_.push_back({external, addend, type, width, field_places_.size(), field_places_.size() + at.size()});
    // The image spans 32-bit addresses, so its offsets fit 32 bits.
    for (const std::size_t offset : at)
      field_places_.push_back(
          {static_cast<std::uint32_t>(offset), kept_bits(image_.bytes.data() + offset, width, field_shape(type).mask)});
  }
  return true;
}

// A field encoded alone, into zero bytes: the bits it writes are those of its type's mask,
// whatever its word held before. False when the field does not take its value. The bits come
// back through `bits` and the answer in a register: returned together as an optional, they go
// through the stack, where a one-byte store read back as eight bytes stalls every call.
bool LinkPlan::field_bits(const Field& field, std::span<const std::uint32_t> values, std::uint64_t& bits) const {
  std::array<std::byte, 8> zeros{};
  const std::int64_t target = values[field.external];
  if (relocate(std::span(zeros).first(field.width), 0, field.type, target, field.addend, image_.base)) return false;
  bits = load_le<std::uint64_t>(zeros.data());
  return true;
}

// Each field encoded once and written into all its places. False at the first field that does
// not take this tile's values; the bytes are then left for the walk in record order, which fails
// too, at the first record of such a field or before.
bool LinkPlan::apply_fields(std::span<const std::uint32_t> values, std::span<std::byte> out) const {
  for (const Field& field : fields_) {
    std::uint64_t low = 0;
    if (!field_bits(field, values, low)) return false;
    const std::span<const FieldPlace> places(field_places_.data() + field.first, field.last - field.first);
    switch (field.width) {
      case 1:
        patch_fields<std::uint8_t>(out, places, low);
        break;
      case 2:
        patch_fields<std::uint16_t>(out, places, low);
        break;
      case 4:
        patch_fields<std::uint32_t>(out, places, low);
        break;
      case 8:
        patch_fields<std::uint64_t>(out, places, low);
        break;
      default:  // 0: writes nothing
        break;
    }
  }
  return true;
}

std::expected<std::uint32_t, ElfError> LinkPlan::relink(std::span<const std::uint32_t> values,
                                                        std::span<std::byte> out) const {
  LinkOptions options = options_;
  for (std::size_t i = 0; i < per_tile_.size(); ++i) options.externals.insert_or_assign(per_tile_[i], values[i]);
  auto linked = link(objects_, options);
  if (!linked) return std::unexpected(linked.error());
  std::ranges::copy(linked->bytes, out.begin());
  return linked->entry;
}

}  // namespace brelvane
