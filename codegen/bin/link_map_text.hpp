#pragma once
// The --map file: a plain-text link map of the runtime as tile 0 links it, with the generated
// program after it and the room left before the diagnostic area.
//
//   # brelvane link map of device/static_runtime.S
//   entry    0x4c018
//   program  0x4c054 8 bytes
//   free     0x4c05c-0x58000 48036 bytes before the diagnostic area
//
//   sections
//     address    size  align  relocations  per-tile  object:section  name
//     0x4c018      40      4            6         2  0:1             .text.start
//     -            16      4            1         0  0:3             .text.unused (discarded)
//
//   symbols
//     0x4c018  tarnwick_static_start
//     0x00008  tarnwick_static_prng_seed
//
// "per-tile" counts the relocations whose value differs from tile to tile. Sections appear in
// input order, symbols by name. A name (or the source's path) that a reader could misread, such
// as one holding a blank or a newline, is quoted and escaped as in the -v events.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "elf/link_map.hpp"
#include "support/failure.hpp"

namespace brelvane {

// The map of the build's link for tile 0 with the program at `program_address`.
std::expected<LinkMap, Failure> runtime_link_map(const LinkPlan& plan, std::uint32_t program_address);

std::string format_link_map(const LinkMap& map, const std::filesystem::path& source, std::uint32_t program_address,
                            std::uint32_t program_size);

}  // namespace brelvane
