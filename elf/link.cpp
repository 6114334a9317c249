#include "elf/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>

#include "elf/object.hpp"
#include "elf/placement.hpp"
#include "elf/reachability.hpp"
#include "elf/relocation.hpp"
#include "support/checked.hpp"
#include "support/log.hpp"

namespace brelvane {

namespace {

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

// Sorted name tables: each entry carries the first eight bytes of its name as a big-endian
// number, which orders like the name itself and settles most comparisons without memcmp.
std::uint64_t name_key(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return key;
}

// Sorts `entries` (each with a `name`, its `key` and its position `order` in walk order) by name,
// equal names staying in walk order, and returns the first name in walk order that repeats an
// earlier one.
template <class Entry>
std::optional<std::string_view> sort_and_find_repeat(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    const int order = a.name.compare(b.name);
    return order != 0 ? order < 0 : a.order < b.order;
  });
  const Entry* repeat = nullptr;
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].key == entries[i - 1].key && entries[i].name == entries[i - 1].name &&
        (repeat == nullptr || entries[i].order < repeat->order))
      repeat = &entries[i];
  if (repeat == nullptr) return std::nullopt;
  return repeat->name;
}

struct TableEntry {
  std::string_view name;
  std::uint64_t key;
  std::size_t order;
  std::uint32_t value;
};

constexpr std::int64_t not_resolved = -1;  // targets are never negative

// The value a relocation's symbol stands for.
std::expected<std::int64_t, ElfError> relocation_target(
    const ObjectFile& object, std::size_t object_index, std::uint32_t symbol_index, const PlacementIndex& where,
    const std::map<std::string, std::uint32_t, std::less<>>& table) {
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

// Applies the records of one relocation table to `section`, the bytes of the patched section's
// placement, so that no record reaches into a neighbour; each record is checked inline, and an
// ElfError is built only for the record that fails. Everything the loop reads is passed by value:
// stores into the image bytes may alias anything reached through a pointer, which would force
// reloading it for every record. `targets` caches each symbol's target, `not_resolved` until
// `resolve` works it out; entry 0, the record without a symbol, is never filled, so one test
// sends both that record and a symbol index beyond the table to the slow path.
template <bool Rela, class Resolve>
std::expected<void, ElfError> apply_records(RelocationTable table, std::span<std::byte> section,
                                            std::uint32_t image_base, std::span<std::int64_t> targets,
                                            const Resolve& resolve) {
  for (std::size_t k = 0, count = table.size(); k < count; ++k) {
    const Relocation record = table.record<Rela>(k);
    std::int64_t target = record.symbol < targets.size() ? targets[record.symbol] : not_resolved;
    if (target == not_resolved) [[unlikely]] {
      if (record.symbol == 0) return std::unexpected(fail("unsupported relocation target Absolute"));
      const auto found = resolve(record.symbol);
      if (!found) return std::unexpected(found.error());
      target = targets[record.symbol] = *found;
    }
    std::int64_t value = 0;
    if (__builtin_add_overflow(target, record.addend, &value)) [[unlikely]]
      return std::unexpected(fail("relocation value overflow"));
    if (value < 0) [[unlikely]]
      return std::unexpected(fail("negative relocation value"));
    if (const auto fault = encode_relocation(section, record.offset, record.type, static_cast<std::uint64_t>(value),
                                             image_base)) [[unlikely]]
      return std::unexpected(relocation_error(record.type, fault));
  }
  return {};
}

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

std::string format_symbols(const std::map<std::string, std::uint32_t, std::less<>>& symbols) {
  std::string text = "[";
  for (const auto& [name, value] : symbols) {
    if (text.size() > 1) text += ", ";
    fmt::format_to(std::back_inserter(text), "({}, 0x{:x})", name, value);
  }
  text += "]";
  return text;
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

  std::vector<ObjectFile> parsed;
  parsed.reserve(objects.size());
  for (const auto bytes : objects) {
    auto object = ObjectFile::parse(bytes);
    if (!object) return std::unexpected(object.error());
    parsed.push_back(std::move(*object));
  }

  std::vector<std::string_view> roots;
  roots.reserve(options.retained_symbols.size() + 1);
  roots.emplace_back(options.entry_symbol);
  for (const auto& name : options.retained_symbols) roots.emplace_back(name);
  const auto kept = reachable_sections(parsed, roots);
  if (!kept) return std::unexpected(kept.error());
  if (log_enabled())
    log_event(LogLevel::Debug, "retained reachable sections", {{"sections", std::to_string(kept->size())}});

  auto layout = layout_sections(parsed, *kept, options.regions, options.image_base);
  if (!layout) return std::unexpected(layout.error());
  const PlacementIndex where(parsed, layout->placements);

  // The image is built by appending: placements come in ascending offsets, each after the end of
  // the one before, so padding and zero-initialised sections are zeros appended on the way and
  // no byte is written twice.
  LinkedImage image{options.image_base, 0, {}, {}, {}};
  image.bytes.reserve(layout->image_size);
  std::vector<std::byte> scratch;  // decompressed contents, when a section needs it
  for (const PlacedSection& placed : layout->placements) {
    const ObjectFile& object = parsed[placed.object_index];
    const auto section = object.section(placed.section_index);
    if (!section) return std::unexpected(section.error());
    if ((*section)->kind == SectionKind::ZeroData) continue;
    const auto contents = object.contents(**section, scratch);
    if (!contents) return std::unexpected(contents.error());
    if (contents->size() != placed.size) return std::unexpected(fail("section data size mismatch"));
    image.bytes.resize(placed.offset);
    image.bytes.insert(image.bytes.end(), contents->begin(), contents->end());
  }
  image.bytes.resize(layout->image_size);

  // Symbol table: named definitions in placed sections and global absolute symbols, collected
  // in walk order and sorted, so that the ordered table is built by appending; then externals.
  std::vector<TableEntry> entries;
  std::size_t symbol_total = 0;
  for (const ObjectFile& object : parsed) symbol_total += object.symbol_count();
  entries.reserve(symbol_total);
  for (std::size_t o = 0; o < parsed.size(); ++o) {
    const ObjectFile& object = parsed[o];
    for (const Symbol& symbol : object.symbols()) {
      if (!symbol.is_absolute() && !object.is_definition(symbol)) continue;
      const auto name = object.symbol_name(symbol);
      if (!name || name->empty()) continue;
      std::uint32_t value = symbol.value;  // 32 bits wide in ELF32: an absolute value always fits
      if (symbol.is_absolute()) {
        if (symbol.is_local()) continue;
      } else {
        const auto index = symbol.section_index();
        const PlacedSection* placed = index ? where.find(o, *index) : nullptr;
        if (placed == nullptr) continue;
        const auto address = checked_add(placed->address, symbol.value);
        if (!address || lies_outside(symbol, *placed)) {
          // Symbols are checked in walk order: a repeat met before this symbol comes first.
          if (const auto repeat = sort_and_find_repeat(entries))
            return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *repeat)));
          return std::unexpected(lies_outside(symbol, *placed) ? outside_its_section(*name)
                                                               : fail("symbol address overflow"));
        }
        value = *address;
      }
      entries.push_back({*name, name_key(*name), entries.size(), value});
    }
  }
  if (const auto repeat = sort_and_find_repeat(entries))
    return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *repeat)));
  auto external = options.externals.begin();
  for (const TableEntry& entry : entries) {
    for (; external != options.externals.end() && external->first < entry.name; ++external)
      image.symbols.emplace_hint(image.symbols.end(), external->first, external->second);
    if (external != options.externals.end() && external->first == entry.name) continue;  // replaced
    image.symbols.emplace_hint(image.symbols.end(), std::piecewise_construct, std::forward_as_tuple(entry.name),
                               std::forward_as_tuple(entry.value));
  }
  for (; external != options.externals.end(); ++external)
    image.symbols.emplace_hint(image.symbols.end(), external->first, external->second);
  if (log_enabled())
    log_event(LogLevel::Debug, "resolved linked symbols", {{"symbols", format_symbols(image.symbols)}});

  // Relocation targets, worked out once per symbol: most records share a few symbols.
  std::vector<std::int64_t> targets;
  for (std::size_t o = 0; o < parsed.size(); ++o) {
    const ObjectFile& object = parsed[o];
    targets.assign(object.symbol_count(), not_resolved);
    for (const Section& section : object.sections()) {
      if (!object.has_relocations(section)) continue;
      const PlacedSection* patched = where.find(o, section.index);
      if (patched == nullptr) continue;
      const auto resolve = [&](std::uint32_t symbol) {
        return relocation_target(object, o, symbol, where, image.symbols);
      };
      const auto bytes = std::span(image.bytes).subspan(patched->offset, patched->size);
      auto applied = object.for_each_relocation_table(section, [&](const RelocationTable& table) {
        return table.rela() ? apply_records<true>(table, bytes, options.image_base, targets, resolve)
                            : apply_records<false>(table, bytes, options.image_base, targets, resolve);
      });
      if (!applied) return std::unexpected(applied.error());
    }
  }

  const auto entry = image.symbols.find(options.entry_symbol);
  if (entry == image.symbols.end())
    return std::unexpected(ElfError::link(fmt::format("missing entry symbol {}", options.entry_symbol)));
  image.entry = entry->second;

  for (const PlacedSection& placed : layout->placements) {
    if (!image.segments.empty()) {
      LinkedSegment& last = image.segments.back();
      if (std::size_t{last.address} + last.size == placed.address && last.offset + last.size == placed.offset) {
        last.size += placed.size;
        continue;
      }
    }
    image.segments.push_back({placed.address, placed.offset, placed.size});
  }

  if (log_enabled())
    log_event(LogLevel::Debug, "tile image linked",
              {{"bytes", std::to_string(image.bytes.size())},
               {"symbols", std::to_string(image.symbols.size())},
               {"entry", hex(image.entry)}});
  return image;
}

}  // namespace brelvane
