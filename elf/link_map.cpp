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

std::expected<LinkMap, ElfError> describe_link(std::span<const std::span<const std::byte>> objects,
                                               const LinkOptions& options,
                                               std::span<const std::string_view> per_tile_symbols) {
  auto image = link(objects, options);
  if (!image) return std::unexpected(image.error());

  // The link succeeded, so parsing, reachability and placement succeed again with the same input.
  std::vector<ObjectFile> parsed;
  for (std::span<const std::byte> bytes : objects) parsed.push_back(*ObjectFile::parse(bytes));
  std::vector<std::string_view> roots{options.entry_symbol};
  for (const std::string& name : options.retained_symbols) roots.emplace_back(name);
  const KeptSections kept = *reachable_sections(parsed, roots);
  const Layout layout = *layout_sections(parsed, kept, options.regions, options.image_base);

  LinkMap map{std::move(*image), {}};
  for (std::size_t o = 0; o < parsed.size(); ++o) {
    for (const Section& section : parsed[o].sections()) {
      if (!is_loadable(section.kind)) continue;
      auto placed = placement(layout.placements, o, section.index);
      const RelocationCounts counts = count_relocations(parsed[o], section, per_tile_symbols);
      map.sections.push_back(MappedInputSection{
          o, section.index, std::string(parsed[o].section_name(section).value_or("")), section.size, section.alignment,
          placed ? std::optional((*placed)->address) : std::nullopt, counts.all, counts.per_tile});
    }
  }
  return map;
}

}  // namespace brelvane
