// Fuzz target: the --map formatter over the runtime link of arbitrary objects. The first four
// bytes place the generated program (an address in the link region and a size), the rest is the
// object. When the object links, its map must keep one line per input section and per symbol,
// show every kept section's address and mark every discarded one, show names as the -v events
// show values (an object's names may hold newlines), and account for the room before the
// diagnostic area exactly.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "codegen/bin/link_map_text.hpp"
#include "codegen/bin/runtime_link.hpp"
#include "device/runtime.hpp"
#include "support/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brelvane;
  if (size < 4) return 0;
  const std::uint32_t program_address = 0x4C018 + 4 * std::uint32_t{static_cast<std::uint16_t>(data[0] | data[1] << 8)};
  const std::uint32_t program_size = 4 * std::uint32_t{static_cast<std::uint16_t>(data[2] | data[3] << 8)};
  const std::span<const std::byte> object(reinterpret_cast<const std::byte*>(data + 4), size - 4);

  const auto plan = plan_runtime(object);
  if (!plan) return 0;
  const auto map = runtime_link_map(*plan, program_address);
  if (!map) return 0;
  const std::string text = format_link_map(*map, "device/static_runtime.S", program_address, program_size);
  // A failed check shows the map it failed on.
  const auto check = [&](bool condition) {
    if (condition) return;
    std::fputs(text.c_str(), stderr);
    std::abort();
  };

  // Header, entry, program, free and a blank line; "sections", the column names; a blank line
  // and "symbols": one line each, whatever the names in the object.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  check(lines == 9 + map->sections.size() + map->symbols.size());

  std::string_view rest = text;
  rest.remove_prefix(rest.find("\nsections\n") + 1);
  rest.remove_prefix(rest.find('\n') + 1);
  rest.remove_prefix(rest.find('\n') + 1);
  for (const MappedInputSection& section : map->sections) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    const std::string address = section.address ? fmt::format("0x{:x}", *section.address) : "-";
    check(line.starts_with("  " + address + " "));
    const std::string name = quote_value(section.name) + (section.address ? "" : " (discarded)");
    check(line.ends_with("  " + name));
  }

  const std::uint64_t program_end = std::uint64_t{program_address} + program_size;
  const std::uint64_t free = program_end <= tile::diagnostic_address ? tile::diagnostic_address - program_end : 0;
  if (text.find(fmt::format("\nfree     0x{:x}-0x58000 {} bytes", program_end, free)) == std::string::npos)
    std::abort();
  return 0;
}
