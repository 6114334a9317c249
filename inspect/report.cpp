/*
 * Turns a package record into text reports and one JSON document, reading the record and never
 * changing it. Segment roles are worked out in one place, from addresses and flags, and reused by
 * the memory map, the disassembly and the JSON. Likewise one comparison of the tiles against the
 * first feeds both the text and the JSON form of the differences. The functions share no state, so
 * they can be called in any order. Those that take a tile index look it up with a checked access.
 */
#include "inspect/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "device/runtime.hpp"
#include "exchange/decode.hpp"
#include "support/escape.hpp"

namespace brelvane {

namespace {

// Returns the text without a final newline, which package_summary adds. An empty list still gives
// its heading, such as "inputs: 0". Names and dtypes come from the package, so they pass through
// escaped() before they reach the text.
std::string binding_line(std::string_view kind, const std::vector<Binding>& bindings) {
  std::string line = fmt::format("{}: {}", kind, bindings.size());
  for (const Binding& binding : bindings) {
    line += fmt::format("\n  {} {} shape [{}] slices {}", escaped(binding.name), escaped(binding.dtype),
                        fmt::join(binding.shape, ", "), binding.slices.size());
  }
  return line;
}

// The index of the segment the generated program occupies: the last code segment before the
// diagnostic area, after the trampoline and the runtime.
std::size_t program_index(const TileImage& tile) {
  // The segment count is no valid index, so it stands for "none found": a tile whose only code
  // segment is the trampoline gets no segment labelled as the program.
  std::size_t program = tile.segments.size();
  for (std::size_t i = 0; i < tile.segments.size(); ++i) {
    const Segment& segment = tile.segments[i];
    // Each match overwrites the previous one, so the last in segment order wins. With the
    // trampoline at 0 and code segments at 1 and 2, the result goes from 1 to 2, and segment 1 is
    // then reported as the runtime.
    if (segment.flags == tile::code_flags && segment.address != tile.entry_point) program = i;
  }
  return program;
}

// The order of the tests matters. Addresses are compared before flags, so the trampoline and the
// diagnostic area are recognised whatever their flags are, and only the remaining code segments
// are split into program and runtime. The returned views point at string literals, so they stay
// valid after the tile is gone.
std::string_view role(const TileImage& tile, std::size_t index) {
  const Segment& segment = tile.segments[index];
  if (segment.address == tile.entry_point) return "trampoline";
  if (segment.address == tile.diagnostic_address) return "diagnostic area";
  if (segment.flags != tile::code_flags) return "data";
  return index == program_index(tile) ? "program" : "runtime";
}

// Copies the four bytes instead of casting the pointer, which keeps the read valid at any
// alignment. The caller must ensure that at + 4 does not exceed data.size(), since nothing is
// checked here.
std::uint32_t word_at(std::span<const std::byte> data, std::size_t at) {
  std::uint32_t word = 0;
  std::memcpy(&word, data.data() + at, sizeof word);
  return word;
}

// Compares segments pairwise in their stored order, so the same segments in another order count as
// a different layout. Flags and memory_size are not compared. A true result is what lets
// differences_from_first index both tiles with the same segment number and offset.
bool same_layout(const TileImage& a, const TileImage& b) {
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t s = 0; s < a.segments.size(); ++s) {
    if (a.segments[s].address != b.segments[s].address || a.segments[s].data.size() != b.segments[s].data.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string package_summary(const Application& application) {
  std::string text = fmt::format("compiler version: {}\n", escaped(application.compiler_version));
  const auto& tiles = application.tiles;
  // front() and back() are undefined on an empty vector, so a package without tiles needs its own
  // line.
  if (tiles.empty()) {
    text += "tiles: 0\n";
  } else {
    text += fmt::format("tiles: {} (physical {} to {})\n", tiles.size(), tiles.front().physical_tile,
                        tiles.back().physical_tile);
  }
  text += binding_line("inputs", application.inputs) + "\n";
  text += binding_line("outputs", application.outputs) + "\n";
  text += binding_line("weights", application.weights) + "\n";
  text += fmt::format("entry points: {}\n", application.entry_points.size());
  for (const EntryPoint& entry : application.entry_points) {
    text +=
        fmt::format("  {} command {} external syncs {}\n", escaped(entry.name), entry.command, entry.external_syncs);
  }
  const HostExchange& host = application.host_exchange;
  text += fmt::format("host exchange: startup mark {}, command page {} offset {}, {} pages, {} calls\n",
                      host.startup_mark, host.command_page, host.command_offset, host.pages.size(), host.calls.size());
  text += fmt::format("configuration writes: {}\n", application.device_config_writes.size());
  for (const DeviceConfigWrite& write : application.device_config_writes) {
    text += fmt::format("  0x{:x} = 0x{:x}\n", write.offset, write.value);
  }
  return text;
}

std::vector<MappedSegment> tile_map(const TileImage& tile) {
  std::vector<MappedSegment> map;
  for (std::size_t s = 0; s < tile.segments.size(); ++s) {
    const Segment& segment = tile.segments[s];
    map.push_back(MappedSegment{segment.address, segment.memory_size, segment.flags, role(tile, s)});
  }
  return map;
}

std::string tile_memory_map(const Application& application, std::size_t index) {
  // at() throws std::out_of_range for an index past the last tile, including any index into a
  // package without tiles.
  const TileImage& tile = application.tiles.at(index);
  std::string text = fmt::format("tile {} (physical {}): entry 0x{:x}, diagnostic area 0x{:x}\n", index,
                                 tile.physical_tile, tile.entry_point, tile.diagnostic_address);
  for (const MappedSegment& segment : tile_map(tile)) {
    // The end of the range is exclusive. The sum is widened to 64 bits because a 32-bit one could
    // wrap: 0xfffffff0 plus 0x20 is shown as 0x100000010, not as 0x10.
    text += fmt::format("  0x{:05x}-0x{:05x} {:>7} bytes  flags {}  {}\n", segment.address,
                        std::uint64_t{segment.address} + segment.size, segment.size, segment.flags, segment.role);
  }
  return text;
}

std::optional<std::size_t> first_laid_out_differently(const Application& application) {
  // Starting at 1 skips comparing the first tile with itself, and it also means front() is never
  // reached when there are no tiles.
  for (std::size_t t = 1; t < application.tiles.size(); ++t) {
    if (!same_layout(application.tiles.front(), application.tiles[t])) return t;
  }
  return std::nullopt;
}

// Fills either the differing addresses or laid_out_differently, never both. Both stay empty when
// there are no tiles, when there is one, or when the tiles match word for word.
TileDifferences differences_from_first(const Application& application) {
  TileDifferences differences;
  if (application.tiles.empty()) return differences;
  differences.laid_out_differently = first_laid_out_differently(application);
  // The word comparison below pairs bytes by segment number and offset, so it may run only once
  // every tile is known to share the first tile's layout.
  if (differences.laid_out_differently) return differences;
  // One mark per word of each of the first tile's segments; a segment equal to the first tile's
  // (most of them) costs one memcmp.
  const TileImage& first = application.tiles.front();
  std::vector<std::vector<bool>> differs(first.segments.size());
  // The division rounds down in step with the loop bound below: 10 bytes of data give 2 marks, for
  // the words at offsets 0 and 4, so at / 4 always stays inside the vector.
  for (std::size_t s = 0; s < first.segments.size(); ++s) differs[s].resize(first.segments[s].data.size() / 4);
  for (std::size_t t = 1; t < application.tiles.size(); ++t) {
    const TileImage& tile = application.tiles[t];
    for (std::size_t s = 0; s < tile.segments.size(); ++s) {
      const std::span<const std::byte> mine = tile.segments[s].data.bytes();
      const std::span<const std::byte> theirs = first.segments[s].data.bytes();
      // The empty test comes first because the data pointer of an empty span may be null, which
      // memcmp does not accept even for length zero. One length serves both sides because the
      // layouts match.
      if (mine.empty() || std::memcmp(mine.data(), theirs.data(), mine.size()) == 0) continue;
      for (std::size_t at = 0; at + 4 <= mine.size(); at += 4) {
        // A mark is only ever set, so a word that differs in many tiles is still recorded once.
        if (word_at(mine, at) != word_at(theirs, at)) differs[s][at / 4] = true;
      }
    }
  }
  for (std::size_t s = 0; s < differs.size(); ++s) {
    for (std::size_t w = 0; w < differs[s].size(); ++w) {
      // Turns the mark back into an address: word 3 of a segment at 0x1000 becomes 0x100c.
      if (differs[s][w]) differences.addresses.push_back(first.segments[s].address + static_cast<std::uint32_t>(w * 4));
    }
  }
  // Segments need not be stored in address order, and two of them may cover the same address.
  // Sorting comes first because unique drops only neighbouring duplicates.
  std::ranges::sort(differences.addresses);
  const auto repeated = std::ranges::unique(differences.addresses);
  differences.addresses.erase(repeated.begin(), repeated.end());
  return differences;
}

// The tile number printed for a different layout is the position in application.tiles, not the
// physical tile number.
std::string tile_differences(const Application& application) {
  TileDifferences differences = differences_from_first(application);
  if (differences.laid_out_differently) {
    return fmt::format("tile {} is laid out differently from the first\n", *differences.laid_out_differently);
  }
  if (differences.addresses.empty()) return "tiles differ from the first in no word\n";
  std::string text = "tiles differ from the first in the words at:";
  for (std::uint32_t address : differences.addresses) text += fmt::format(" 0x{:x}", address);
  return text + "\n";
}

nlohmann::json package_document(const Application& application, std::size_t index,
                                const std::optional<std::string>& error) {
  using nlohmann::json;
  json bindings = json::object();
  // The pairs hold pointers, so the binding lists are not copied. Names go into the JSON as they
  // are, without escaped(), because quoting is the serializer's job.
  for (auto [kind, list] : {std::pair{"inputs", &application.inputs}, std::pair{"outputs", &application.outputs},
                            std::pair{"weights", &application.weights}}) {
    bindings[kind] = json::array();
    for (const Binding& binding : *list) {
      bindings[kind].push_back({{"name", binding.name},
                                {"dtype", binding.dtype},
                                {"shape", binding.shape},
                                {"slices", binding.slices.size()}});
    }
  }
  json document = {{"compiler_version", application.compiler_version},
                   {"tiles", application.tiles.size()},
                   {"bindings", bindings},
                   {"entry_points", json::array()},
                   {"configuration_writes", application.device_config_writes.size()},
                   {"host_calls", application.host_exchange.calls.size()},
                   {"valid", !error.has_value()}};
  // The "error" member exists only when a rule is broken, while "valid" is present in both cases.
  if (error) document["error"] = *error;
  for (const EntryPoint& entry : application.entry_points) {
    document["entry_points"].push_back(
        {{"name", entry.name}, {"command", entry.command}, {"external_syncs", entry.external_syncs}});
  }
  // Without tiles the document ends here and index is ignored, so readers must expect "tile",
  // "differing_words" and the physical tile members to be absent.
  if (application.tiles.empty()) return document;
  const TileImage& tile = application.tiles.at(index);
  json segments = json::array();
  for (const MappedSegment& segment : tile_map(tile)) {
    segments.push_back(
        {{"address", segment.address}, {"size", segment.size}, {"flags", segment.flags}, {"role", segment.role}});
  }
  document["tile"] = {{"index", index}, {"physical_tile", tile.physical_tile}, {"segments", segments}};
  TileDifferences differences = differences_from_first(application);
  // This array is also empty when the layouts differ, so an empty list means identical words only
  // if "laid_out_differently" is absent.
  document["differing_words"] = differences.addresses;
  if (differences.laid_out_differently) document["laid_out_differently"] = *differences.laid_out_differently;
  document["first_physical_tile"] = application.tiles.front().physical_tile;
  document["last_physical_tile"] = application.tiles.back().physical_tile;
  return document;
}

std::string tile_disassembly(const Application& application, std::size_t index) {
  const TileImage& tile = application.tiles.at(index);
  std::string text;
  for (std::size_t s = 0; s < tile.segments.size(); ++s) {
    const Segment& segment = tile.segments[s];
    if (segment.flags != tile::code_flags) continue;
    text += fmt::format("{} at 0x{:x}:\n", role(tile, s), segment.address);
    // Walks the bytes held in data, not memory_size, and stops before a partial word, which keeps
    // word_at within its bounds.
    for (std::size_t at = 0; at + 4 <= segment.data.size(); at += 4) {
      const std::uint32_t word = word_at(segment.data.bytes(), at);
      text += fmt::format("  0x{:05x}: {:08x}  {}\n", segment.address + at, word, disassemble(word));
    }
  }
  return text;
}

}  // namespace brelvane
