// A plan's tiles against fresh links of the same tiles: every fixture, alone and beside the pair
// fixtures, under options whose per-tile externals the fixtures use, with random values. Either
// both give the same bytes and entry, or both fail with the same text.

#include "elf/link_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "elf/link.hpp"
#include "elf/link_map.hpp"
#include "elf/tests/linker_fixture.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {
namespace {

using testing::fixture;
using Externals = std::map<std::string, std::uint32_t, std::less<>>;

struct Setting {
  LinkOptions options;
  std::vector<std::string> per_tile;
};

std::vector<Setting> settings() {
  const Externals runtime_externals = {{"tarnwick_static_worker_sync_context", 0},
                                       {"tarnwick_static_worker_stack_base", 0x580E0},
                                       {"tarnwick_static_prng_seed", 8},
                                       {"tarnwick_static_program", 0},
                                       {"tarnwick_static_completion", 0x58000}};
  return {
      {{tile::memory_base, {{0x4C018, 0x80000}}, "start", {"complete"}, runtime_externals},
       {"tarnwick_static_worker_sync_context", "tarnwick_static_prng_seed", "tarnwick_static_program"}},
      {{tile::memory_base, {}, "f", {}, {{"ext", 1}, {"g", 2}, {"hollow", 3}}}, {"ext", "g", "hollow"}},
      // The entry itself per-tile: the table's external replaces the definition.
      {{tile::memory_base, {}, "start", {}, {{"start", 0x4C100}, {"ext", 5}}}, {"start", "ext"}},
  };
}

// Every fixture with its default values, and the variants whose relocations or symbols differ.
std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(LINKER_FIXTURE_SOURCES))
    if (entry.path().extension() == ".yaml") names.push_back(entry.path().stem().string());
  std::ranges::sort(names);
  for (const char* variant :
       {"runtime -DSEEDOFFSET=8", "runtime -DSYNCOFFSET=20", "pair -DCALL=0", "pair -DCALL=42", "pair -DCALL=twin",
        "edge -DSYMBOL=hollow", "edge -DSYMBOL=shared", "edge -DSYMBOL=wide", "edge -DSYMBOL=zero -DADDEND=4",
        "edge -DSYMBOL=abs_global", "edge -DSYMBOL=ext", "edge -DSYMBOL=0", "edge -DADDEND=-311321", "edge -DTYPE=12",
        "edge -DOFFSET=0x26", "edge -DLATE=0x80", "bounds -DOFFSET=6 -DTYPE=3",
        "bounds -DOFFSET=7 -DTYPE=1 -DSYMBOL=small", "bounds -DEND=9",
        // A per-tile field that ends at its section's end, one that reaches a byte beyond it, and a
        // byte just past it: the plan's checks without the image must draw the line where the
        // encoder draws it.
        "edge -DSYMBOL=ext -DOFFSET=0x1C", "edge -DSYMBOL=ext -DOFFSET=0x1D",
        "edge -DSYMBOL=ext -DOFFSET=0x20 -DTYPE=1",
        // A per-tile field whose addend is not zero: the tile's bits are the value plus the addend.
        "edge -DSYMBOL=ext -DADDEND=4"})
    names.emplace_back(variant);
  return names;
}

// Values that pass and values that fail the fields: tile-like offsets, addresses, the extremes.
std::uint32_t random_value(std::mt19937& engine) {
  const auto random = [&] { return static_cast<std::uint32_t>(engine()); };
  switch (random() % 5) {
    case 0:
      return 0;
    case 1:
      return 0xFFFFFFFF;
    case 2:
      return (random() % 1472) * 8;
    case 3:
      return tile::memory_base + ((random() % 0x34000) & ~3u);
    default:
      return random();
  }
}

struct Outcome {
  std::string failure;  // empty on success
  std::vector<std::byte> bytes;
  std::uint32_t entry = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome fresh_link(std::span<const std::span<const std::byte>> objects, const Setting& setting,
                   std::span<const std::uint32_t> values) {
  LinkOptions options = setting.options;
  for (std::size_t i = 0; i < values.size(); ++i) options.externals[setting.per_tile[i]] = values[i];
  auto linked = link(objects, options);
  if (!linked) return {linked.error().message(), {}, 0};
  return {"", std::move(linked->bytes), linked->entry};
}

Outcome planned_link(const LinkPlan& plan, std::span<const std::uint32_t> values) {
  std::vector<std::byte> bytes(plan.image_size(), std::byte{0x5A});  // anything the plan must overwrite
  auto tile = plan.link_tile(values);
  if (!tile) return {tile.error().message(), {}, 0};
  plan.write_tile(*tile, bytes);
  return {"", std::move(bytes), tile->entry()};
}

// How the plan makes a tile with these values; a tile that fails is linked afresh, to find why.
LinkPlan::TileLink how_made(const LinkPlan& plan, std::span<const std::uint32_t> values) {
  const auto tile = plan.link_tile(values);
  return tile ? tile->how() : LinkPlan::TileLink::LinkAfresh;
}

TEST(LinkPlan, TilesEqualFreshLinksOfEveryFixture) {
  std::vector<std::vector<std::byte>> pairs;
  for (const char* pair : {"pair", "pair -DNAME=g -DCALLEE=f -DCALL=f", "pair -DBIND=STB_WEAK -DCALLEE=h -DCALL=h",
                           "pair -DNAME=h -DCALLEE=k -DCALL=twin"})
    pairs.push_back(fixture(pair));
  std::mt19937 random(20261216);
  std::size_t tiles_linked = 0, tiles_failed = 0, plans_with_tile_records = 0, tiles_patched = 0;

  for (const std::string& name : fixture_names()) {
    const std::vector<std::byte> object = fixture(name);
    std::vector<std::vector<std::span<const std::byte>>> inputs = {{object}};
    for (const auto& other : pairs) inputs.push_back({object, other});
    for (const auto& objects : inputs) {
      for (const Setting& setting : settings()) {
        SCOPED_TRACE(name + " with " + std::to_string(objects.size()) + " objects, entry " +
                     setting.options.entry_symbol);
        const auto plan = LinkPlan::make(objects, setting.options, setting.per_tile);
        if (plan && plan->per_tile_records() != 0) ++plans_with_tile_records;
        for (int tile = 0; tile < 6; ++tile) {
          std::vector<std::uint32_t> values;
          for (std::size_t i = 0; i < setting.per_tile.size(); ++i) values.push_back(random_value(random));
          const Outcome fresh = fresh_link(objects, setting, values);
          if (!plan) {
            EXPECT_EQ(plan.error().message(), fresh.failure);
            continue;
          }
          const Outcome planned = planned_link(*plan, values);
          if (how_made(*plan, values) == LinkPlan::TileLink::PatchFields) ++tiles_patched;
          EXPECT_EQ(planned, fresh) << planned.failure << " / " << fresh.failure;
          ++(planned.failure.empty() ? tiles_linked : tiles_failed);
        }
      }
    }
  }
  // The comparison is only worth something if plans did set records aside, tiles were patched,
  // and tiles both linked and failed.
  EXPECT_GT(plans_with_tile_records, 10u);
  EXPECT_GT(tiles_patched, 100u);
  EXPECT_GT(tiles_linked, 100u);
  EXPECT_GT(tiles_failed, 100u);
}

TEST(LinkPlan, LinksAfreshOnlyWhereAPerTileRecordSharesBytes) {
  const Setting runtime = settings()[0];
  // The seed's word over the counter's word; the sync context's half over the seed's word.
  for (const auto& [name, afresh] : {std::pair{"runtime", false}, std::pair{"runtime -DSEEDOFFSET=8", true},
                                     std::pair{"runtime -DSYNCOFFSET=20", true}}) {
    SCOPED_TRACE(name);
    const auto object = fixture(name);
    const std::span<const std::byte> objects[] = {object};
    const auto plan = LinkPlan::make(objects, runtime.options, runtime.per_tile);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->per_tile_records(), 3u);  // program, sync context and seed
    for (std::uint32_t tile = 0; tile < 4; ++tile) {
      const std::uint32_t values[] = {tile * 8, (tile + 1) * 8, 0x4D000};
      EXPECT_EQ(how_made(*plan, values), afresh ? LinkPlan::TileLink::LinkAfresh : LinkPlan::TileLink::PatchFields);
      EXPECT_EQ(planned_link(*plan, values), fresh_link(objects, runtime, values));
    }
  }
}

}  // namespace
}  // namespace brelvane

namespace brelvane {
namespace {

// The map comes from the plan alone: the entry and symbols a fresh link of the tile gives, every
// loadable section with the address its kept copy got, and the per-tile records counted by name.
TEST(LinkMap, DescribesTheTileAsAFreshLinkDoes) {
  const Setting runtime = settings()[0];
  const auto object = fixture("runtime");
  const std::span<const std::byte> objects[] = {object};
  const auto plan = LinkPlan::make(objects, runtime.options, runtime.per_tile);
  ASSERT_TRUE(plan) << plan.error().message();
  const std::uint32_t values[] = {3 * 8, 4 * 8, 0x4D000};
  LinkOptions options = runtime.options;
  for (std::size_t i = 0; i < 3; ++i) options.externals[runtime.per_tile[i]] = values[i];
  const auto fresh = link(objects, options);
  ASSERT_TRUE(fresh) << fresh.error().message();

  const std::string_view counted[] = {"tarnwick_static_worker_sync_context", "tarnwick_static_prng_seed"};
  const auto map = describe_link(*plan, values, counted);
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->entry, fresh->entry);
  EXPECT_EQ(map->symbols, fresh->symbols);
  // Each kept section starts at the symbol defined at its start; the unused one is discarded.
  const std::map<std::string, std::optional<std::uint32_t>> starts = {
      {".text", fresh->symbols.at("start")},
      {".text.helper", fresh->symbols.at("helper")},
      {".text.unused", std::nullopt},
      {".rodata", (fresh->symbols.at("helper") + 12 + 7) & ~7u},  // after the helper's 12 bytes, aligned to 8
      {".bss", fresh->symbols.at("counter")}};
  std::size_t relocations = 0, per_tile = 0;
  for (const MappedInputSection& section : map->sections) {
    relocations += section.relocations;
    per_tile += section.per_tile_relocations;
    EXPECT_EQ(section.address, starts.at(section.name)) << section.name;
  }
  EXPECT_EQ(map->sections.size(), starts.size());
  EXPECT_EQ(relocations, 8u);  // the unused section's record too
  EXPECT_EQ(per_tile, 2u);     // the sync context and the seed; the program is not counted
}

}  // namespace
}  // namespace brelvane
