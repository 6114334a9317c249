#include "codegen/bin/runtime_link.hpp"

#include <gtest/gtest.h>

#include "codegen/bin/link_map_text.hpp"

namespace brelvane {
namespace {

TEST(LinkMapText, NamesThatWouldBreakALineAreQuotedAndEscaped) {
  LinkMap map{0x4C018,
              {{"a\nb", 0x4C018}, {"plain", 8}},
              {MappedInputSection{0, 1, "ELF\x01\n", 40, 4, 0x4C018, 5, 2},
               MappedInputSection{0, 3, "", 4, 4, std::nullopt, 1, 0},
               MappedInputSection{0, 4, "two words", 4, 4, std::nullopt, 0, 0}}};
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
  EXPECT_EQ(align_up(0xFFFFFFFC, 4), 0xFFFFFFFCu);
  EXPECT_EQ(align_up(0, 4), 0u);
  auto overflow = align_up(0xFFFFFFFE, 4);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "address alignment overflow");
}

TEST(LinkedEnd, IsTheHighestEndWhateverTheOrder) {
  LinkedImage linked{};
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
  wrapping.segments = {{0x4C018, 0, 8}, {0xFFFFFFF0, 8, 0x10}};
  EXPECT_EQ(linked_end(wrapping.segments).error().message, "linked runtime has no valid segments");
}

TEST(LinkedSymbol, FindsDefinedNamesOnlyAndExactly) {
  LinkedImage linked{};
  linked.symbols = {{"tarnwick_static_complete", 0x4C080}, {"tarnwick_static_start", 0x4C018}};
  EXPECT_EQ(linked_symbol(linked.symbols, "tarnwick_static_complete"), 0x4C080u);
  EXPECT_EQ(linked_symbol(linked.symbols, "Tarnwick_static_complete").error().message,
            "linked runtime has no Tarnwick_static_complete symbol");
}

}  // namespace
}  // namespace brelvane
