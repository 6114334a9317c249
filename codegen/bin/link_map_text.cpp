#include "codegen/bin/link_map_text.hpp"

#include <fmt/format.h>

#include <string_view>

#include "codegen/bin/runtime_link.hpp"
#include "support/log.hpp"

namespace brelvane {

std::expected<LinkMap, Failure> runtime_link_map(const LinkPlan& plan, std::uint32_t program_address) {
  auto values = tile_values(0, program_address);
  if (!values) return std::unexpected(values.error());
  static constexpr std::string_view per_tile[] = {runtime::sync_context_symbol, runtime::prng_seed_symbol};
  auto map = describe_link(plan, *values, per_tile);
  if (!map) return std::unexpected(failure_of(map.error()));
  return std::move(*map);
}

std::string format_link_map(const LinkMap& map, const std::filesystem::path& source, std::uint32_t program_address,
                            std::uint32_t program_size) {
  const std::uint64_t program_end = std::uint64_t{program_address} + program_size;
  const std::uint64_t free = program_end <= tile::diagnostic_address ? tile::diagnostic_address - program_end : 0;
  // Names come from the object: one holding a blank, a quote, a backslash, an equals sign or a
  // control character (a newline would start a line of its own) is quoted and escaped as in the
  // -v events, and so is the source's path.
  std::string text = fmt::format("# brelvane link map of {}\n", quote_value(source.string()));
  text += fmt::format("entry    0x{:x}\n", map.entry);
  text += fmt::format("program  0x{:x} {} bytes\n", program_address, program_size);
  text += fmt::format("free     0x{:x}-0x{:x} {} bytes before the diagnostic area\n\n", program_end,
                      tile::diagnostic_address, free);

  text += "sections\n  address    size  align  relocations  per-tile  object:section  name\n";
  for (const MappedInputSection& section : map.sections) {
    const std::string address = section.address ? fmt::format("0x{:x}", *section.address) : "-";
    const std::string place = fmt::format("{}:{}", section.object_index, section.section_index);
    text += fmt::format("  {:<9}{:>6}  {:>5}  {:>11}  {:>8}  {:<14}  {}{}\n", address, section.size, section.alignment,
                        section.relocations, section.per_tile_relocations, place, quote_value(section.name),
                        section.address ? "" : " (discarded)");
  }
  text += "\nsymbols\n";
  for (const auto& [name, address] : map.symbols) text += fmt::format("  0x{:05x}  {}\n", address, quote_value(name));
  return text;
}

}  // namespace brelvane
