/*
 * Builds a link map from a finished plan: one tile's entry and symbols first, then a walk over the
 * objects' loadable sections that pairs each with its placement and its relocation counts.
 */
#include "elf/link_map.hpp"

#include <algorithm>

#include "elf/object.hpp"
#include "elf/placement.hpp"

namespace brelvane {

namespace {

struct RelocationCounts {
  std::size_t all = 0;
  std::size_t per_tile = 0;
};

// The records of a section, and those whose symbol the plan takes per tile under one of the
// `counted` names.
RelocationCounts count_relocations(const LinkPlan& plan, std::size_t object_index, const Section& section,
                                   std::span<const std::string_view> counted) {
  RelocationCounts counts;
  static_cast<void>(plan.objects()[object_index].for_each_relocation(
      section, [&](const Relocation& record) -> std::expected<void, int> {
        ++counts.all;
        const auto external = plan.per_tile_external(object_index, record.symbol);
        // A symbol the object defines itself gives no external, even under a per-tile name, so its
        // record counts only in `all`.
        if (external && std::ranges::find(counted, plan.per_tile_names()[*external]) != counted.end())
          ++counts.per_tile;
        return {};
      }));
  return counts;
}

}  // namespace

std::expected<LinkMap, ElfError> describe_link(const LinkPlan& plan, std::span<const std::uint32_t> values,
                                               std::span<const std::string_view> per_tile_symbols) {
  // Must come first: it asserts one value per per-tile name, which the indexing below relies on.
  auto tile = plan.link_tile(values);
  if (!tile) return std::unexpected(tile.error());
  LinkMap map{tile->entry(), plan.symbols(), {}};
  // A tile's value replaces an entry of the same name, as externals do in a fresh link.
  for (std::size_t i = 0; i < values.size(); ++i) map.symbols.insert_or_assign(plan.per_tile_names()[i], values[i]);

  const std::span<const ObjectFile> objects = plan.objects();
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const Section& section : objects[o].sections()) {
      if (!is_loadable(section.kind)) continue;
      // Null for a discarded section, whose records still count: three records, one per-tile, give
      // no address, 3 and 1.
      const PlacedSection* placed = plan.first_placement(o, section.index);
      const RelocationCounts counts = count_relocations(plan, o, section, per_tile_symbols);
      map.sections.push_back(MappedInputSection{
          o, section.index, std::string(objects[o].section_name(section).value_or("")), section.size, section.alignment,
          placed != nullptr ? std::optional(placed->address) : std::nullopt, counts.all, counts.per_tile});
    }
  }
  return map;
}

}  // namespace brelvane
