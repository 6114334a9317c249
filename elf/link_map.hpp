#pragma once
// What a link did with its input, for a link map: every loadable input section, kept (with the
// address it was placed at) or discarded, the relocations that patch it and how many of those
// depend on values that differ between tiles, and the resolved symbol table.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf/link.hpp"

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
  LinkedImage image;
  std::vector<MappedInputSection> sections;
};

// Links `objects` as `link` does and describes the result; fails as `link` fails.
std::expected<LinkMap, ElfError> describe_link(std::span<const std::span<const std::byte>> objects,
                                               const LinkOptions& options,
                                               std::span<const std::string_view> per_tile_symbols);

}  // namespace brelvane
