#pragma once
// The stand-in's graph-program file: what `popc` writes and `pop-objdump` reads.
//
//   bytes 0-7    magic "BVGRAPH\n"
//   bytes 8-11   format version, 1 (u32 little-endian)
//   bytes 12-15  object size N (u32 little-endian)
//   bytes 16-19  metadata size M (u32 little-endian)
//   then N bytes of the relocatable ELF object and M bytes of the metadata document (JSON)
//
// The file must end right after the metadata; anything else is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mini-sdk/assembler.hpp"

namespace brelvane::minisdk {

inline constexpr std::uint32_t graph_program_version = 1;

struct GraphProgram {
  std::vector<std::byte> object;
  std::string metadata;
};

std::vector<std::byte> encode_graph_program(const GraphProgram& program);

// The error is a short text without the file name: "not a graph program",
// "unsupported graph program version {}" or "truncated graph program".
std::expected<GraphProgram, std::string> decode_graph_program(std::span<const std::byte> bytes);

// The kernel's metadata document: its name, the target, the global symbols it defines and the
// ones it leaves undefined (each list sorted), and every section's name and size in section order.
std::string metadata_json(const AssembledObject& object, std::string_view kernel, std::string_view target);

}  // namespace brelvane::minisdk
