#pragma once
// The tile linker's entry point: parses the objects, keeps what the roots reach, places the kept
// sections, fills the image, resolves symbols, applies every relocation and merges adjacent
// placements into loadable segments. Each relocation and each symbol must lie within its own
// section. A pure function: no state between calls, no file system. Linking one object for many
// tiles whose externals differ in a few values is elf/link_plan.hpp's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "elf/error.hpp"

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

}  // namespace brelvane
