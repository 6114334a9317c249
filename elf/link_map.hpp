#pragma once
// What a link did with its input, for a link map: every loadable input section, kept (with the
// address it was placed at) or discarded, the relocations that patch it and how many of those
// depend on values that differ between tiles, and the resolved symbol table.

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

#include "elf/link_plan.hpp"

namespace brelvane {

struct MappedInputSection {
  std::size_t object_index;
  std::uint32_t section_index;
  std::string name;
  std::uint32_t size;
  std::uint32_t alignment;
  std::optional<std::uint32_t> address;  // none when the section was discarded
  std::size_t relocations;
  std::size_t per_tile_relocations;  // records whose symbol is one of the per-tile externals
};

struct LinkMap {
  std::uint32_t entry;
  std::map<std::string, std::uint32_t, std::less<>> symbols;
  std::vector<MappedInputSection> sections;
};

// The link `plan` makes with `values`, described from what the plan read and decided: nothing is
// parsed, reached, laid out or linked again. Fails as `LinkPlan::link_tile` fails.
// `per_tile_symbols` are those of the plan's per-tile names whose records count as per-tile.
std::expected<LinkMap, ElfError> describe_link(const LinkPlan& plan, std::span<const std::uint32_t> values,
                                               std::span<const std::string_view> per_tile_symbols);

}  // namespace brelvane
