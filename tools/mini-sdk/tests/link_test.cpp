// The objects the assembler writes, read back by the project's own object inspection and linked by
// the tile linker: the bundled runtime linked for tile 0 and tile 5 carries each tile's external
// values at the positions of its relocations.

#include "elf/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "device/runtime_link_options.hpp"
#include "elf/inspect.hpp"
#include "support/testing/process.hpp"
#include "tools/mini-sdk/assembler.hpp"
#include "tools/mini-sdk/elf_writer.hpp"
#include "tools/mini-sdk/tests/sources.hpp"

namespace brelvane::minisdk {
namespace {

// A failed assembly is recorded with EXPECT, so the calling test carries on with an empty object
// instead of stopping here. The ternary asks for the error only when there is no object to return.
AssembledObject assembled(std::string_view source, std::string_view file) {
  auto object = assemble(source, file);
  EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().message());
  return object ? *object : AssembledObject{};
}

std::vector<std::byte> written(const AssembledObject& object) {
  auto bytes = write_object(object);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<std::byte>{};
}

// Builds the word from single bytes, lowest first, so neither the host's byte order nor the
// alignment of offset matters: bytes 78 56 34 12 give 0x12345678. Nothing checks the range, so the
// caller must have four bytes from offset on.
std::uint32_t word_at(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return word;
}

TEST(StandInObjects, PassTheProjectsObjectInspection) {
  struct Case {
    std::string name;
    std::string source;
    ObjectSummary summary;
  };
  const Case cases[] = {
      {"runtime",
       testing::read_file(RUNTIME_SOURCE),
       {"Colossus",
        {".text.start", ".text.complete", ".text.unreached", ".rela.text.start", ".rela.text.complete",
         ".rela.text.unreached", ".symtab", ".strtab", ".shstrtab"},
        {"idle", "tarnwick_static_complete", "tarnwick_static_start", "unreached_trap"},
        {"tarnwick_static_completion", "tarnwick_static_prng_seed", "tarnwick_static_program",
         "tarnwick_static_worker_stack_base", "tarnwick_static_worker_sync_context"},
        {3, 8}}},
      {"kernel",
       std::string(kernel_source),
       {"Colossus",
        {".text", ".data", ".bss", ".rela.text", ".rela.data", ".symtab", ".strtab", ".shstrtab"},
        {"done", "entry", "table"},
        {"ext", "maybe"},
        {1, 2, 3, 4, 5, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source goes through assembler and writer to plain bytes, so the inspection can only
    // report what the ELF encoding itself carries.
    std::vector<std::byte> bytes = written(assembled(c.source, c.name));
    auto summary = inspect_object(bytes);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(summary->architecture, c.summary.architecture);
    EXPECT_EQ(summary->sections, c.summary.sections);
    EXPECT_EQ(summary->defined_symbols, c.summary.defined_symbols);
    EXPECT_EQ(summary->undefined_symbols, c.summary.undefined_symbols);
    EXPECT_EQ(summary->relocation_types, c.summary.relocation_types);
  }
}

TEST(StandInObjects, RuntimeLinksWithEachTilesExternalValues) {
  const AssembledObject runtime = assembled(testing::read_file(RUNTIME_SOURCE), "static_runtime.S");
  const std::vector<std::byte> bytes = written(runtime);
  // The spans borrow from bytes, which therefore has to outlive both links. Both tiles start from
  // the same object, so only the options differ between them.
  const std::span<const std::byte> objects[] = {bytes};
  constexpr std::uint32_t program_address = 0x4C400;

  // Two tiles show that the values really vary. Tile 0 gives a sync context of 0, which a field
  // left unpatched could match by chance; tile 5 gives 40, and a seed of 48 instead of 8.
  for (std::uint32_t tile : {0u, 5u}) {
    SCOPED_TRACE(tile);
    const LinkOptions options =
        runtime::link_options({{std::string(runtime::sync_context_symbol), tile * 8},
                               {std::string(runtime::stack_base_symbol), tile::worker_stack_base},
                               {std::string(runtime::prng_seed_symbol), (tile + 1) * 8},
                               {std::string(runtime::program_symbol), program_address},
                               {std::string(runtime::completion_symbol), tile::completion_address}});
    auto image = link(objects, options);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(image->entry, image->symbols.at("tarnwick_static_start"));

    // The runtime lies in the link region below the diagnostic area, and the section that
    // nothing reaches is left out.
    ASSERT_FALSE(image->segments.empty());
    for (const LinkedSegment& segment : image->segments) {
      EXPECT_GE(segment.address, tile::link_region_start);
      // The end is exclusive, so a segment may stop exactly where the diagnostic area begins.
      EXPECT_LE(segment.address + segment.size, tile::diagnostic_address);
    }
    EXPECT_FALSE(image->symbols.contains("unreached_trap"));

    // Turns a linked address into a position in the image's bytes. With a segment at address
    // 0x100, size 0x20 and offset 0x40, address 0x110 maps to 0x50, while 0x120 is already outside
    // and gives nullopt. Testing the lower bound first keeps the unsigned subtraction from
    // wrapping.
    auto image_offset = [&](std::uint32_t address) -> std::optional<std::size_t> {
      for (const LinkedSegment& segment : image->segments)
        if (address >= segment.address && address - segment.address < segment.size)
          return segment.offset + (address - segment.address);
      return std::nullopt;
    };

    // Every relocated word of every kept section: the assembled word with the linked value in its
    // field. A section's address is that of the label at its start.
    std::size_t externals_seen = 0;
    for (std::size_t s = 0; s < runtime.sections.size(); ++s) {
      const Section& section = runtime.sections[s];
      // An undefined symbol has no section and so never equals s. Each section of the runtime
      // needs a label at offset 0, even one that the linker drops, or the assertion below ends the
      // test.
      auto start = std::find_if(runtime.symbols.begin(), runtime.symbols.end(),
                                [&](const Symbol& sym) { return sym.section == s && sym.value == 0; });
      ASSERT_NE(start, runtime.symbols.end()) << section.name;
      if (!image->symbols.contains(start->name)) continue;  // not kept
      const std::uint32_t address = image->symbols.at(start->name);
      for (const Relocation& r : section.relocations) {
        const Symbol& target = runtime.symbols[r.symbol];
        std::uint32_t value = 0;
        // A target with a section was placed by the linker, so its address comes from the image;
        // one without must be among the externals passed in, and at() throws if it is not.
        if (target.section) {
          value = image->symbols.at(target.name);
        } else {
          value = options.externals.at(target.name);
          ++externals_seen;
        }
        // The addend is added before the division, and its cast lets a negative one wrap to a
        // subtraction: value 0x100 with addend -4 gives 0xFC, or 0x3F as a word address. The field
        // is not masked, so a value too wide for it would show up as a mismatch.
        const std::uint32_t field = r.type == elf::RelocationType::WordAddress19
                                        ? (value + static_cast<std::uint32_t>(r.addend)) / 4
                                        : value + static_cast<std::uint32_t>(r.addend);
        auto at = image_offset(address + r.offset);
        ASSERT_TRUE(at.has_value()) << target.name;
        // The OR works because the assembler is expected to leave the field zero, with the addend
        // kept in the relocation; the other bits of the instruction must come through unchanged.
        EXPECT_EQ(word_at(image->bytes, *at), word_at(section.bytes, r.offset) | field) << target.name;
      }
    }
    // Guards against a loop that passes because it skipped a section or a relocation. The counter
    // restarts for each tile.
    EXPECT_EQ(externals_seen, 6u);  // the completion word is used twice
  }
}

}  // namespace
}  // namespace brelvane::minisdk
