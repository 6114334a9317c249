/*
 * Checks how kept sections get their addresses and their offsets in the image. The table test
 * builds and parses a fixture for each case, keeps its sections, lays them out over the case's
 * regions or from its base, and compares either the error or the whole result. The later tests
 * keep only some of the sections and look placements up afterwards, then try the rounding helpers
 * on their own. The expected numbers rest on the sizes in the placement fixture: 0xC0, 0x80 and
 * 0x20 bytes for the three text sections that get placed.
 */
#include "elf/placement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "elf/tests/linker_fixture.hpp"

namespace brelvane {
namespace {

using testing::error_of;
using testing::fixture;

// Section indices in the placement fixture.
constexpr std::size_t text_a = 1, text_b = 2, text_c = 3, text_empty = 4, comment = 5;

// The defaulted equality lets a whole vector be compared at once, so the order of the placements
// is checked along with their numbers.
struct Placed {
  std::size_t section;
  std::uint32_t address;
  std::size_t offset;
  bool operator==(const Placed&) const = default;
};

// A null message means that the layout must succeed and match placed and image_size. With a
// message set, only the error is compared and those two fields are ignored.
struct LayoutCase {
  const char* name;
  const char* object;
  // Start and end address, with the end exclusive: 0xC0 bytes at 0x1000 just fit a region that
  // ends at 0x10C0. The order given here does not matter, since the layout fills the lowest
  // address first.
  std::vector<Region> regions;
  std::uint32_t base;
  std::vector<Placed> placed;
  std::size_t image_size;
  const char* message;
};

// In the first case text_a takes 0x1000 to 0x10C0. The 0x80 bytes of text_b would end at 0x1140,
// past 0x1100, so it opens the region at 0x2000, with offset 0xC0 because the unused tail of a
// region takes no image bytes. Then text_c follows at 0x2080, although its 0x20 bytes would still
// fit at 0x10C0.
TEST(LayoutSections, FirstFitInRegionOrder) {
  // Padding does count in the offsets: with alignment 16 a region starting at 0x4C018 puts text_a
  // at 0x4C020, offset 8. In the last case text_b would end at 0x100000040, which must be reported
  // as not fitting and must not wrap to a low address.
  const LayoutCase cases[] = {
      {"third section does not go back to the first region",
       "placement",
       {{0x2000, 0x3000}, {0x1000, 0x1100}},
       0,
       {{text_a, 0x1000, 0}, {text_b, 0x2000, 0xC0}, {text_c, 0x2080, 0x140}},
       0x160,
       nullptr},
      {"aligned start in the runtime region",
       "placement -DAALIGN=16",
       {{0x4C018, 0x80000}},
       0,
       {{text_a, 0x4C020, 8}, {text_b, 0x4C0E0, 0xC8}, {text_c, 0x4C160, 0x148}},
       0x168,
       nullptr},
      {"no regions: from the image base",
       "placement -DAALIGN=16",
       {},
       0x4C004,
       {{text_a, 0x4C010, 0xC}, {text_b, 0x4C0D0, 0xCC}, {text_c, 0x4C150, 0x14C}},
       0x16C,
       nullptr},
      {"a section ending at the region end fits",
       "placement",
       {{0x1000, 0x10C0}, {0x2000, 0x2100}},
       0,
       {{text_a, 0x1000, 0}, {text_b, 0x2000, 0xC0}, {text_c, 0x2080, 0x140}},
       0x160,
       nullptr},
      {"alignment 0 counts as 1",
       "placement -DAALIGN=0",
       {{0x1001, 0x2000}},
       0,
       {{text_a, 0x1001, 0}, {text_b, 0x10C4, 0xC3}, {text_c, 0x1144, 0x143}},
       0x163,
       nullptr},
      {"alignment 3",
       "placement -DAALIGN=3",
       {{0x1000, 0x2000}},
       0,
       {},
       0,
       "link error: non-power-of-two section alignment"},
      {"empty region",
       "placement",
       {{0x1000, 0x2000}, {0x3000, 0x3000}},
       0,
       {},
       0,
       "link error: invalid executable region"},
      {"no room left",
       "placement",
       {{0x1000, 0x1100}},
       0,
       {},
       0,
       "link error: retained section .text.b (128 bytes, alignment 4) cannot fit executable regions [(4096, "
       "4352)] (256 bytes total, 192 image bytes already placed)"},
      {"large alignment fits nowhere",
       "placement -DAALIGN=0x80000000",
       {{0x80000, 0x90000}, {0x4C018, 0x80000}},
       0,
       {},
       0,
       "link error: retained section .text.a (192 bytes, alignment 2147483648) cannot fit executable regions "
       "[(311320, 524288), (524288, 589824)] (278504 bytes total, 0 image bytes already placed)"},
      {"large alignment past 32 bits",
       "placement -DAALIGN=0x80000000",
       {{0x80000001, 0xFFFFFFFF}},
       0,
       {},
       0,
       "link error: aligned address overflow"},
      {"last region reaching the top of memory",
       "placement",
       {{0xFFFFFF00, 0xFFFFFFFF}},
       0,
       {},
       0,
       "link error: retained section .text.b (128 bytes, alignment 4) cannot fit executable regions "
       "[(4294967040, 4294967295)] (255 bytes total, 192 image bytes already placed)"},
  };
  for (const auto& c : cases) {
    const auto bytes = fixture(c.object);
    const std::vector<ObjectFile> objects{*ObjectFile::parse(bytes)};
    KeptSections kept(objects);
    // Keeps every section except the null section 0, including the empty one and the comment.
    // Since the expected lists never name those two, the layout itself has to pass over them.
    for (std::size_t s = 1; s < objects[0].section_count(); ++s) kept.insert({0, s});
    const auto layout = layout_sections(objects, kept, c.regions, c.base);
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(layout), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(layout) << c.name << ": " << layout.error().message();
    std::vector<Placed> placed;
    for (const PlacedSection& p : layout->placements) {
      EXPECT_EQ(p.object_index, 0u);
      // The size is checked against the object here, which is why Placed does not carry it.
      EXPECT_EQ(p.size, objects[0].section(p.section_index).value()->size);
      placed.push_back({p.section_index, p.address, p.offset});
    }
    EXPECT_EQ(placed, c.placed) << c.name;
    EXPECT_EQ(layout->image_size, c.image_size) << c.name;
  }
}

TEST(LayoutSections, PlacesOnlyKeptLoadableSectionsWithBytes) {
  const auto bytes = fixture("placement");
  const std::vector<ObjectFile> objects{*ObjectFile::parse(bytes)};
  KeptSections kept(objects);
  for (std::size_t s : {text_a, text_c, text_empty, comment}) kept.insert({0, s});
  const auto layout = layout_sections(objects, kept, std::vector<Region>{{0x1000, 0x2000}}, 0);
  ASSERT_TRUE(layout) << layout.error().message();
  ASSERT_EQ(layout->placements.size(), 2u);
  // Without text_b in the kept set, text_c closes up behind text_a: 0x1000 + 0xC0 = 0x10C0.
  EXPECT_EQ(placement(layout->placements, 0, text_c).value()->address, 0x10C0u);
  for (std::size_t s : {text_b, text_empty, comment})
    EXPECT_EQ(error_of(placement(layout->placements, 0, s)), "link error: symbol refers to discarded section") << s;
  // Section 1 was placed for object 0 only, so the lookup has to match the object index as well as
  // the section index.
  EXPECT_EQ(error_of(placement(layout->placements, 1, text_a)), "link error: symbol refers to discarded section");
}

// Zero is refused here, although the layout accepts a section alignment of 0 as 1. The two helpers
// also overflow at different limits: align at the top of size_t, align_address at 32 bits, where
// 0xFFFFFFFC is already a multiple of 4 and stays, but 0xFFFFFFFD would become 0x100000000.
TEST(Align, RoundsUpToPowersOfTwo) {
  EXPECT_EQ(align(5, 8), 8u);
  EXPECT_EQ(align(16, 8), 16u);
  EXPECT_EQ(align(5, 1), 5u);
  EXPECT_EQ(error_of(align(5, 0)), "link error: non-power-of-two section alignment");
  EXPECT_EQ(error_of(align(5, 12)), "link error: non-power-of-two section alignment");
  EXPECT_EQ(error_of(align(SIZE_MAX, 2)), "link error: alignment overflow");
  EXPECT_EQ(align_address(0xFFFFFFFC, 4), 0xFFFFFFFCu);
  EXPECT_EQ(error_of(align_address(0xFFFFFFFD, 4)), "link error: aligned address overflow");
  EXPECT_EQ(error_of(align_address(0x10, 6)), "link error: non-power-of-two section alignment");
}

}  // namespace
}  // namespace brelvane
