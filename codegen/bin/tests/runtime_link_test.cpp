/*
 * Checks the runtime link step in two parts. The first tests pin down small helpers on hand-made
 * values: the link map text, the symbol values a tile gets, address rounding, and the end and
 * symbol lookups on a linked image. The later tests assemble real runtime source, write it out as
 * an object file, build one plan from it and then link several tiles from that plan. They check
 * that tiles are patched rather than linked afresh, and that bytes, entry and error messages agree
 * with a full link of the same tile.
 */
#include "codegen/bin/runtime_link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codegen/bin/link_map_text.hpp"
#include "codegen/bin/tests/fresh_link.hpp"
#include "tools/mini-sdk/assembler.hpp"
#include "tools/mini-sdk/elf_writer.hpp"

namespace brelvane {
namespace {

TEST(LinkMapText, NamesThatWouldBreakALineAreQuotedAndEscaped) {
  // The leading pair of each section prints as object:section, so {0, 1} becomes 0:1, and the
  // trailing pair fills the relocations and per-tile columns. A section with no address prints "-"
  // and is marked as discarded.
  LinkMap map{0x4C018,
              {{"a\nb", 0x4C018}, {"plain", 8}},
              {MappedInputSection{0, 1, "ELF\x01\n", 40, 4, 0x4C018, 5, 2},
               MappedInputSection{0, 3, "", 4, 4, std::nullopt, 1, 0},
               MappedInputSection{0, 4, "two words", 4, 4, std::nullopt, 0, 0}}};
  // The free line follows from the program's end: 0x4C058 + 8 is 0x4C060, and 0x58000 - 0x4C060 is
  // 0xBFA0, or 49056 bytes. Quotes appear for a control character, a space or an empty name, while
  // "plain" stays bare. The symbols are expected in address order with five hex digits, so 8 comes
  // out as 0x00008.
  EXPECT_EQ(format_link_map(map, "odd dir/rt.S", 0x4C058, 8),
            "# brelvane link map of \"odd dir/rt.S\"\n"
            "entry    0x4c018\n"
            "program  0x4c058 8 bytes\n"
            "free     0x4c060-0x58000 49056 bytes before the diagnostic area\n"
            "\n"
            "sections\n"
            "  address    size  align  relocations  per-tile  object:section  name\n"
            "  0x4c018      40      4            5         2  0:1             \"ELF\\x01\\n\"\n"
            "  -             4      4            1         0  0:3             \"\" (discarded)\n"
            "  -             4      4            0         0  0:4             \"two words\" (discarded)\n"
            "\n"
            "symbols\n"
            "  0x4c018  \"a\\nb\"\n"
            "  0x00008  plain\n");
}

TEST(RuntimeSymbols, ValuesOfATile) {
  // The sync context is tile * 8 and the seed lies 8 above it: tile 5 gives 40 and 48, tile 1471
  // gives 11768 and 11776. The stack base and completion address are the same for all three tiles,
  // and the program address is passed through.
  for (auto [tile, sync, seed] : {std::tuple{0u, 0u, 8u}, {5u, 40u, 48u}, {1471u, 11768u, 11776u}}) {
    auto table = runtime_symbols(tile, 0x4C2A0);
    ASSERT_TRUE(table) << tile;
    ExternalSymbols expected{{"tarnwick_static_worker_sync_context", sync},
                             {"tarnwick_static_worker_stack_base", 0x580E0},
                             {"tarnwick_static_prng_seed", seed},
                             {"tarnwick_static_program", 0x4C2A0},
                             {"tarnwick_static_completion", 0x58000}};
    EXPECT_EQ(*table, expected) << tile;
  }
}

TEST(RuntimeSymbols, OverflowsAreReportedSyncContextFirst) {
  // 0x1FFFFFFF * 8 is 0xFFFFFFF8, which still fits 32 bits, but the seed's extra 8 does not. One
  // tile further the product itself reaches 2^32, so the tile index is reported instead.
  auto last = runtime_symbols(0x1FFFFFFF, 0);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "PRNG seed overflow");
  auto beyond = runtime_symbols(0x20000000, 0);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "tile index overflow");
  EXPECT_EQ(runtime_symbols(0xFFFFFFFF, 0).error().message, "tile index overflow");
}

TEST(AlignUp, RoundsUpAndRefusesOverflow) {
  EXPECT_EQ(align_up(0x4C1A1, 4), 0x4C1A4u);
  EXPECT_EQ(align_up(0x4C1A4, 4), 0x4C1A4u);
  // An address that is already aligned stays put even at the top of the range. 0xFFFFFFFE would
  // have to round up to 2^32, so it is an error rather than a wrap to 0.
  EXPECT_EQ(align_up(0xFFFFFFFC, 4), 0xFFFFFFFCu);
  EXPECT_EQ(align_up(0, 4), 0u);
  auto overflow = align_up(0xFFFFFFFE, 4);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "address alignment overflow");
}

TEST(LinkedEnd, IsTheHighestEndWhateverTheOrder) {
  LinkedImage linked{};
  // The fields are address, offset in the image and size. The ends are 0x4C100, 0x4C0F0 and
  // 0x4C0F8, so the first segment wins although the others start higher, and the last one is
  // empty.
  linked.segments = {{0x4C018, 0, 0xE8}, {0x4C0E0, 0xE8, 0x10}, {0x4C0F8, 0xF8, 0}};
  EXPECT_EQ(linked_end(linked.segments), 0x4C100u);
  linked.segments = {{0x4C0F0, 0x100, 0x10}, {0x4C018, 0, 0xE8}};
  EXPECT_EQ(linked_end(linked.segments), 0x4C100u);
  std::swap(linked.segments[0], linked.segments[1]);
  EXPECT_EQ(linked_end(linked.segments), 0x4C100u);
}

TEST(LinkedEnd, NoSegmentsOrAnOverflowingOneHaveNoEnd) {
  LinkedImage empty{};
  EXPECT_EQ(linked_end(empty.segments).error().message, "linked runtime has no valid segments");
  LinkedImage wrapping{};
  // 0xFFFFFFF0 + 0x10 is 2^32 and has no 32-bit value. That one segment makes the whole call fail,
  // even though the other ends properly at 0x4C020.
  wrapping.segments = {{0x4C018, 0, 8}, {0xFFFFFFF0, 8, 0x10}};
  EXPECT_EQ(linked_end(wrapping.segments).error().message, "linked runtime has no valid segments");
}

TEST(LinkedSymbol, FindsDefinedNamesOnlyAndExactly) {
  LinkedImage linked{};
  linked.symbols = {{"tarnwick_static_complete", 0x4C080}, {"tarnwick_static_start", 0x4C018}};
  EXPECT_EQ(linked_symbol(linked.symbols, "tarnwick_static_complete"), 0x4C080u);
  // The lookup is case-sensitive, and the message repeats the name as it was asked for.
  EXPECT_EQ(linked_symbol(linked.symbols, "Tarnwick_static_complete").error().message,
            "linked runtime has no Tarnwick_static_complete symbol");
}

}  // namespace
}  // namespace brelvane

namespace brelvane {
namespace {

// Reads in binary mode so that the bytes arrive unchanged. A path that can't be opened gives an
// empty string, not an error.
std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Throws on failure because GoogleTest's ASSERT macros can't be used in a function that returns a
// value; the exception fails the calling test with the assembler's message.
minisdk::AssembledObject assembled(const std::string& source) {
  auto object = minisdk::assemble(source, "runtime.S");
  if (!object) throw std::runtime_error(object.error().message());
  return std::move(*object);
}

std::vector<std::byte> object_file(const minisdk::AssembledObject& object) {
  auto bytes = minisdk::write_object(object);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

// The shape of the benchmark's heavy runtime: blocks that load the sync context at 64 offsets
// and the seed, thousands of per-tile records in all.
std::string heavy_runtime() {
  std::string source =
      ".globl tarnwick_static_start, tarnwick_static_complete, tarnwick_static_worker_sync_context\n"
      ".globl tarnwick_static_prng_seed, tarnwick_static_program, tarnwick_static_completion\n"
      ".text\ntarnwick_static_start:\n";
  // Each block refers once to the sync context and once to the seed, which makes 5760 references
  // in 2880 blocks. The added offset runs from 0 to 252 in steps of 4 and then repeats, so block
  // 65 uses 4 again.
  for (int i = 0; i < 2880; ++i)
    source += fmt::format(
        "setzi $m1, tarnwick_static_worker_sync_context+{}\nadd $m2, $m2, 1\n"
        "setzi $m3, tarnwick_static_prng_seed\nst32 $m1, $m3, $m15, 0\n",
        (i % 64) * 4);
  return source +
         "setzi $m0, tarnwick_static_program\nbr $m0\ntarnwick_static_complete:\n"
         "setzi $m1, tarnwick_static_completion\nsetzi $m2, 1\nst32 $m2, $m1, $m15, 0\nidle: brz $m15, idle\n";
}

// The shipped runtime with a record that writes nothing (R_NONE) against the sync context, at an
// offset far beyond the end of the start routine's section.
std::vector<std::byte> runtime_with_empty_record() {
  minisdk::AssembledObject object = assembled(file_text(BRELVANE_RUNTIME));
  // A relocation names its symbol by index in the object's symbol list, which is why the iterator
  // is turned into a distance below. Both lookups must be checked before either iterator is used.
  const auto symbol =
      std::ranges::find(object.symbols, std::string(runtime::sync_context_symbol), &minisdk::Symbol::name);
  const auto start = std::ranges::find(object.sections, std::string(".text.start"), &minisdk::Section::name);
  if (symbol == object.symbols.end() || start == object.sections.end()) throw std::runtime_error("no such name");
  start->relocations.push_back(
      {start->size + 0x1000, static_cast<std::size_t>(symbol - object.symbols.begin()), elf::RelocationType::None, 0});
  return object_file(object);
}

// The build's runtimes patch every tile's fields: none of them falls back to a fresh link per
// tile, which would give the same packages only many times slower.
TEST(RuntimePlan, ShippedHeavyAndEmptyRecordRuntimesPatchEveryTile) {
  const std::vector<std::pair<std::string, std::vector<std::byte>>> runtimes = {
      {"shipped", object_file(assembled(file_text(BRELVANE_RUNTIME)))},
      {"heavy", object_file(assembled(heavy_runtime()))},
      {"R_NONE beyond its section", runtime_with_empty_record()}};
  for (const auto& [name, object] : runtimes) {
    SCOPED_TRACE(name);
    const auto plan = plan_runtime(object);
    ASSERT_TRUE(plan) << plan.error().message();
    // Without per-tile records there would be no fields to patch, and the check on how each tile
    // was made would prove little.
    EXPECT_GT(plan->per_tile_records(), 0u);
    // One plan serves all the tiles; only the values passed to link_tile change.
    for (const std::uint32_t tile : {0u, 1u, 700u, 1471u}) {
      const auto values = tile_values(tile, 0x4E000);
      ASSERT_TRUE(values);
      const auto made = plan->link_tile(*values);
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(made->how(), LinkPlan::TileLink::PatchFields) << tile;
    }
  }
}

// A runtime that keeps the sync context in one byte: tiles up to 31 fit it and are patched; from
// tile 32 on (256) each is linked afresh, and fails with exactly that link's message.
TEST(RuntimePlan, ATileWhoseValueDoesNotFitFailsAsItsFreshLink) {
  // The extra byte goes into the start routine's section and holds the sync context, tile * 8.
  // Tile 31 gives 248, which fits, and tile 32 gives 256, which does not.
  const std::string source =
      file_text(BRELVANE_RUNTIME) + ".section .text.start, \"ax\"\n.byte tarnwick_static_worker_sync_context\n";
  const std::vector<std::byte> object = object_file(assembled(source));
  const auto plan = plan_runtime(object);
  ASSERT_TRUE(plan) << plan.error().message();
  for (const std::uint32_t tile : {0u, 31u, 32u, 33u, 1471u}) {
    SCOPED_TRACE(tile);
    const auto values = tile_values(tile, 0x4E000);
    ASSERT_TRUE(values);
    auto externals = runtime_symbols(tile, 0x4E000);
    ASSERT_TRUE(externals);
    // The full link of the same object with this tile's symbols is the reference for both
    // outcomes.
    const auto fresh = fresh_runtime_link(object, *externals);
    const auto made = link_runtime(*plan, tile, 0x4E000);
    // This has to stop the test on a mismatch, since the branches below read the value or the
    // error of both results.
    ASSERT_EQ(made.has_value(), fresh.has_value());
    // Tiles from 32 on are linked afresh, which is how they fail.
    EXPECT_EQ(tile < 32, made.has_value());
    if (fresh) {
      EXPECT_EQ(made->how(), LinkPlan::TileLink::PatchFields);
      // The buffer starts out as 0x5A rather than zero, so that a byte write_tile leaves unset
      // shows up against the fresh link instead of passing as a zero.
      std::vector<std::byte> out(plan->image_size(), std::byte{0x5A});
      plan->write_tile(*made, out);
      EXPECT_EQ(out, fresh->bytes);
      EXPECT_EQ(made->entry(), fresh->entry);
    } else {
      EXPECT_EQ(made.error().message, fresh.error().message());
      // The message carries the value that did not fit: 0x100 for tile 32, 0x108 for tile 33 and
      // 0x2df8 for tile 1471.
      EXPECT_EQ(fresh.error().message(),
                fmt::format("link error: unrepresentable relocation type 1 value 0x{:x}", tile * 8));
    }
  }
}

}  // namespace
}  // namespace brelvane
