#pragma once
// The reference the tests hold the build's tiles to: the runtime object linked afresh with one
// tile's externals, as a tile would be made with no plan.

#include <expected>
#include <span>
#include <utility>

#include "codegen/bin/runtime_link.hpp"
#include "device/runtime_link_options.hpp"
#include "elf/link.hpp"

namespace brelvane {

inline std::expected<LinkedImage, ElfError> fresh_runtime_link(std::span<const std::byte> object,
                                                               ExternalSymbols externals) {
  const std::span<const std::byte> objects[] = {object};
  return link(objects, runtime::link_options(std::move(externals)));
}

}  // namespace brelvane
