/*
 * Packs an object and its metadata text into one length-prefixed byte string, unpacks such a
 * string again, and builds the metadata JSON by hand. The encoder and the decoder share the magic
 * and the version constant, but the field order is written out in each, so a change of layout must
 * be made in both.
 */
#include "tools/mini-sdk/graph_program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "support/little_endian.hpp"

namespace brelvane::minisdk {

namespace {

constexpr std::array<char, 8> magic = {'B', 'V', 'G', 'R', 'A', 'P', 'H', '\n'};
// The magic's 8 bytes and three 4-byte fields make 20, the offset at which the object starts.
constexpr std::size_t prefix_size = magic.size() + 12;

// The caller must have checked that four bytes exist at this offset. Shifting makes the result
// independent of the host's byte order: 01 02 00 00 gives 0x201.
std::uint32_t get_u32(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
  return v;
}

// Symbol and section names are identifiers, but a kernel name comes from a file name.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Takes the names by value because it sorts them; no names give "[]".
std::string json_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + json_string(names[i]);
  return out + "]";
}

}  // namespace

std::vector<std::byte> encode_graph_program(const GraphProgram& program) {
  std::vector<std::byte> out;
  for (char c : magic) out.push_back(static_cast<std::byte>(c));
  append_le<std::uint32_t>(out, graph_program_version);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(program.object.size()));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(program.metadata.size()));
  out.insert(out.end(), program.object.begin(), program.object.end());
  for (char c : program.metadata) out.push_back(static_cast<std::byte>(c));
  return out;
}

std::expected<GraphProgram, std::string> decode_graph_program(std::span<const std::byte> bytes) {
  // The size test must come first, or memcmp could read past the end of a short input.
  if (bytes.size() < magic.size() || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
    return std::unexpected("not a graph program");
  if (bytes.size() < prefix_size) return std::unexpected("truncated graph program");
  const std::uint32_t version = get_u32(bytes, 8);
  if (version != graph_program_version)
    return std::unexpected(fmt::format("unsupported graph program version {}", version));
  // Held in 64 bits so that two sizes near the 32-bit limit cannot wrap when added below.
  const std::uint64_t object_size = get_u32(bytes, 12);
  const std::uint64_t metadata_size = get_u32(bytes, 16);
  // Equality also refuses trailing bytes, and it keeps both subspans below within the input.
  if (bytes.size() != prefix_size + object_size + metadata_size) return std::unexpected("truncated graph program");
  GraphProgram program;
  auto object = bytes.subspan(prefix_size, object_size);
  program.object.assign(object.begin(), object.end());
  for (std::byte b : bytes.subspan(prefix_size + object_size)) program.metadata.push_back(static_cast<char>(b));
  return program;
}

std::string metadata_json(const AssembledObject& object, std::string_view kernel, std::string_view target) {
  std::vector<std::string> defined;
  std::vector<std::string> undefined;
  for (const Symbol& symbol : object.symbols) {
    // A symbol without a section counts as undefined whatever its binding; defined local symbols
    // go in neither list.
    if (!symbol.section) {
      undefined.push_back(symbol.name);
    } else if (symbol.binding != Binding::Local) {
      defined.push_back(symbol.name);
    }
  }
  std::string sections;
  for (const Section& section : object.sections) {
    // The text is empty only before the first entry, so each later one brings its own leading
    // comma.
    sections += fmt::format("{}\n    {{\"name\": {}, \"size\": {}}}", sections.empty() ? "" : ",",
                            json_string(section.name), section.size);
  }
  return fmt::format(
      "{{\n  \"kernel\": {},\n  \"target\": {},\n  \"defined_symbols\": {},\n  \"undefined_symbols\": {},\n"
      "  \"sections\": [{}\n  ]\n}}\n",
      json_string(kernel), json_string(target), json_list(std::move(defined)), json_list(std::move(undefined)),
      sections);
}

}  // namespace brelvane::minisdk
