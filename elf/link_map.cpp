#include "elf/link_map.hpp"

#include <algorithm>

#include "elf/object.hpp"
#include "elf/placement.hpp"
#include "elf/reachability.hpp"

namespace brelvane {

namespace {

struct RelocationCounts {
  std::size_t all = 0;
  std::size_t per_tile = 0;
};

RelocationCounts count_relocations(const ObjectFile& object, const Section& section,
                                   std::span<const std::string_view> per_tile_symbols) {
  RelocationCounts counts;
  static_cast<void>(object.for_each_relocation(section, [&](const Relocation& record) -> std::expected<void, int> {
    ++counts.all;
    auto symbol = object.symbol(record.symbol);
    if (symbol && symbol->is_undefined() && symbol->name &&
        std::ranges::find(per_tile_symbols, *symbol->name) != per_tile_symbols.end()) {
      ++counts.per_tile;
    }
    return {};
  }));
  return counts;
}

}  // namespace

// Where each section's first placement went; none for a discarded section.
PerSection<std::optional<std::uint32_t>> placed_addresses(const LinkPlan& plan) {
  PerSection<std::optional<std::uint32_t>> addresses(plan.objects(), std::nullopt);
  for (const PlacedSection& placed : plan.placements()) {
    auto* address = addresses.find(SectionId{placed.object_index, placed.section_index});
    if (address != nullptr && !*address) *address = placed.address;
  }
  return addresses;
}

std::expected<LinkMap, ElfError> describe_link(const LinkPlan& plan, std::span<const std::uint32_t> values,
                                               std::span<const std::string_view> per_tile_symbols) {
  auto entry = plan.tile_entry(values);
  if (!entry) return std::unexpected(entry.error());
  LinkMap map{*entry, plan.symbols(), {}};
  for (std::size_t i = 0; i < values.size(); ++i) map.symbols.insert_or_assign(plan.per_tile_names()[i], values[i]);

  const auto addresses = placed_addresses(plan);
  const std::span<const ObjectFile> objects = plan.objects();
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const Section& section : objects[o].sections()) {
      if (!is_loadable(section.kind)) continue;
      const std::optional<std::uint32_t>* address = addresses.find(SectionId{o, section.index});
      const RelocationCounts counts = count_relocations(objects[o], section, per_tile_symbols);
      map.sections.push_back(MappedInputSection{
          o, section.index, std::string(objects[o].section_name(section).value_or("")), section.size, section.alignment,
          address != nullptr ? *address : std::nullopt, counts.all, counts.per_tile});
    }
  }
  return map;
}

}  // namespace brelvane
