#pragma once
// How the static runtime is linked: at the image base, into the link region that ends where
// executable memory ends, rooted at its start routine and keeping its completion routine, which
// only the generated program calls.

#include <string>
#include <utility>

#include "device/runtime.hpp"
#include "elf/link.hpp"

namespace brelvane::runtime {

inline LinkOptions link_options(decltype(LinkOptions::externals) externals) {
  return LinkOptions{
      .image_base = tile::image_base,
      .regions = {{tile::link_region_start, tile::executable_end}},
      .entry_symbol = std::string(start_symbol),
      .retained_symbols = {std::string(complete_symbol)},
      .externals = std::move(externals),
  };
}

}  // namespace brelvane::runtime
