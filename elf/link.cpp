// The tile linker's entry point and the steps it shares with the link plan: the objects laid
// out into an image (parse, reachability, layout, contents, symbol table), then one walk over the
// relocations of the placed sections, in link order, that resolves each and writes it.

#include "elf/link.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "elf/link_steps.hpp"
#include "elf/object.hpp"
#include "elf/placement.hpp"
#include "elf/reachability.hpp"
#include "elf/relocation.hpp"
#include "support/checked.hpp"
#include "support/log.hpp"

namespace brelvane {

PlacementIndex::PlacementIndex(std::span<const ObjectFile> objects, std::span<const PlacedSection> placements)
    : placements_(placements), slots_(objects, 0) {
  for (std::size_t i = placements.size(); i-- > 0;)
    *slots_.find({placements[i].object_index, placements[i].section_index}) = i + 1;
}

std::optional<std::size_t> per_tile_symbol(const ObjectFile& object, std::uint32_t index,
                                           std::span<const std::string> per_tile) {
  if (per_tile.empty()) return std::nullopt;
  const auto symbol = object.symbol(index);
  if (!symbol || !symbol->is_undefined() || !symbol->name) return std::nullopt;
  const auto found = std::ranges::find(per_tile, *symbol->name);
  if (found == per_tile.end()) return std::nullopt;
  return static_cast<std::size_t>(found - per_tile.begin());
}

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

void log_link_start(std::string_view message, std::size_t objects, const LinkOptions& options,
                    std::optional<std::span<const std::string>> per_tile) {
  if (!log_enabled()) return;
  const LogField fields[] = {{"objects", std::to_string(objects)},
                             {"relocation_base", hex(options.image_base)},
                             {"regions", format_regions(options.regions)},
                             {"entry", options.entry_symbol},
                             {"per_tile", per_tile ? fmt::format("{}", fmt::join(*per_tile, ",")) : std::string()}};
  log_event(LogLevel::Debug, message, std::span(fields).first(per_tile ? 5 : 4));
}

namespace {

ElfError fail(const char* text) { return ElfError::link(text); }

// A label may sit at the very end of its section, but not beyond it: past the end lie the bytes
// of whatever was placed next.
bool lies_outside(const Symbol& symbol, const PlacedSection& placed) { return symbol.value > placed.size; }

[[gnu::cold]] ElfError outside_its_section(std::string_view name) {
  return ElfError::link(fmt::format("symbol {} lies outside its section", name));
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

// What a relocation's symbol stands for, worked out once per symbol: most records share a few.
struct Target {
  std::int64_t address = 0;
  std::optional<std::uint32_t> per_tile;
};

// The records of one relocation table, resolved and, unless per-tile, written into `section`.
// Entry 0 of `targets`, the record without a symbol, is never filled, so one test sends both
// that record and a symbol index beyond the table to the slow path.
template <bool Rela, class Resolve>
std::expected<void, ElfError> relocate_table(const RelocationTable& table, const PlacedSection& patched,
                                             std::span<std::byte> section, std::span<std::optional<Target>> targets,
                                             const Resolve& resolve, std::uint32_t image_base,
                                             std::vector<PlacedRecord>* seen) {
  for (std::size_t k = 0, count = table.size(); k < count; ++k) {
    const Relocation record = table.record<Rela>(k);
    std::optional<Target> target = record.symbol < targets.size() ? targets[record.symbol] : std::nullopt;
    if (!target) [[unlikely]] {
      if (record.symbol == 0) return std::unexpected(fail("unsupported relocation target Absolute"));
      const auto found = resolve(record.symbol);
      if (!found) return std::unexpected(found.error());
      target = targets[record.symbol] = *found;
    }
    if (seen != nullptr)
      seen->push_back(
          {patched.offset, patched.size, record.offset, record.type, record.addend, target->address, target->per_tile});
    if (target->per_tile) continue;
    if (auto failure = relocate(section, record.offset, record.type, target->address, record.addend, image_base))
        [[unlikely]]
      return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace

std::expected<void, ElfError> relocate_placed(LaidOutLink& image, std::span<const std::string> per_tile,
                                              std::uint32_t image_base, std::vector<PlacedRecord>* seen) {
  std::vector<std::optional<Target>> targets;
  for (std::size_t o = 0; o < image.objects.size(); ++o) {
    const ObjectFile& object = image.objects[o];
    targets.assign(object.symbol_count(), std::nullopt);
    const auto resolve = [&](std::uint32_t symbol) -> std::expected<Target, ElfError> {
      if (const auto external = per_tile_symbol(object, symbol, per_tile))
        return Target{0, static_cast<std::uint32_t>(*external)};
      const auto address = relocation_target(object, o, symbol, image.where, image.symbols);
      if (!address) return std::unexpected(address.error());
      return Target{*address, std::nullopt};
    };
    for (const Section& section : object.sections()) {
      if (!object.has_relocations(section)) continue;
      const PlacedSection* patched = image.where.find(o, section.index);
      if (patched == nullptr) continue;
      const auto bytes = std::span(image.bytes).subspan(patched->offset, patched->size);
      // One loop for each record size.
      auto relocated = object.for_each_relocation_table(section, [&](const RelocationTable& table) {
        return table.rela() ? relocate_table<true>(table, *patched, bytes, targets, resolve, image_base, seen)
                            : relocate_table<false>(table, *patched, bytes, targets, resolve, image_base, seen);
      });
      if (!relocated) return relocated;
    }
  }
  return {};
}

std::expected<std::uint32_t, ElfError> entry_address(const SymbolTable& symbols, const std::string& entry_symbol) {
  const auto entry = symbols.find(entry_symbol);
  if (entry == symbols.end())
    return std::unexpected(ElfError::link(fmt::format("missing entry symbol {}", entry_symbol)));
  return entry->second;
}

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

std::expected<LaidOutLink, ElfError> lay_out(std::span<const std::span<const std::byte>> objects,
                                             const LinkOptions& options, bool report_stages) {
  auto parsed = parse_objects(objects);
  if (!parsed) return std::unexpected(parsed.error());
  const auto kept = reachable_sections(*parsed, root_symbols(options));
  if (!kept) return std::unexpected(kept.error());
  if (report_stages && log_enabled())
    log_event(LogLevel::Debug, "retained reachable sections", {{"sections", std::to_string(kept->size())}});

  auto layout = layout_sections(*parsed, *kept, options.regions, options.image_base);
  if (!layout) return std::unexpected(layout.error());
  PlacementIndex where(*parsed, layout->placements);
  auto bytes = fill_image(*parsed, *layout);
  if (!bytes) return std::unexpected(bytes.error());
  auto symbols = symbol_table(*parsed, where, options.externals);
  if (!symbols) return std::unexpected(symbols.error());
  if (report_stages && log_enabled())
    log_event(LogLevel::Debug, "resolved linked symbols", {{"symbols", format_symbols(*symbols)}});
  return LaidOutLink{std::move(*parsed), std::move(layout->placements), std::move(where), std::move(*bytes),
                     std::move(*symbols)};
}

std::expected<LinkedImage, ElfError> link(std::span<const std::span<const std::byte>> objects,
                                          const LinkOptions& options) {
  log_link_start("linking tile image", objects.size(), options);
  auto image = lay_out(objects, options, true);
  if (!image) return std::unexpected(image.error());
  if (auto relocated = relocate_placed(*image, {}, options.image_base, nullptr); !relocated)
    return std::unexpected(relocated.error());
  const auto entry = entry_address(image->symbols, options.entry_symbol);
  if (!entry) return std::unexpected(entry.error());
  LinkedImage linked{options.image_base, *entry, std::move(image->bytes), merge_segments(image->placements),
                     std::move(image->symbols)};
  if (log_enabled())
    log_event(LogLevel::Debug, "tile image linked",
              {{"bytes", std::to_string(linked.bytes.size())},
               {"symbols", std::to_string(linked.symbols.size())},
               {"entry", hex(linked.entry)}});
  return linked;
}

}  // namespace brelvane
