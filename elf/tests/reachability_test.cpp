/*
 * Checks which sections stay when the link starts from a list of root symbols and follows
 * relocations from section to section, across objects. Each case builds and parses its fixtures,
 * runs the search once, and compares either the error message or the exact set of kept sections.
 * The cases also fix which error wins when several are possible.
 */
#include "elf/reachability.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "elf/tests/linker_fixture.hpp"

namespace brelvane {
namespace {

using testing::error_of;
using testing::fixture;

TEST(ReachableSections, KeepsWhatTheRootsReach) {
  const struct {
    const char* name;
    std::vector<const char*> objects;
    std::vector<std::string_view> roots;
    // Pairs of object index, counted in the order of the objects list, and section index within
    // that object. The order of the pairs does not matter.
    std::vector<SectionId> kept;
    // Null when the search must succeed. A duplicate definition is reported before a missing root,
    // even when one of the two is weak. Among missing roots the first in the list is named, and a
    // local definition does not satisfy a root.
    const char* message;
  } cases[] = {
      {"two sections referring to each other",
       {"pair", "pair -DNAME=g -DCALLEE=f -DCALL=f"},
       {"f"},
       {{0, 1}, {1, 1}},
       nullptr},
      {"undefined everywhere adds nothing", {"pair"}, {"f"}, {{0, 1}}, nullptr},
      {"record without a symbol adds nothing", {"pair -DCALL=0"}, {"f"}, {{0, 1}}, nullptr},
      {"root listed twice", {"pair -DCALL=twin"}, {"f", "f"}, {{0, 1}}, nullptr},
      {"unreached definition is dropped",
       {"pair -DCALL=twin", "pair -DNAME=h -DCALLEE=k -DCALL=twin"},
       {"f"},
       {{0, 1}},
       nullptr},
      {"roots in two objects",
       {"pair -DCALL=twin", "pair -DNAME=h -DCALLEE=k -DCALL=twin"},
       {"h", "f"},
       {{0, 1}, {1, 1}},
       nullptr},
      {"a section never placed keeps its targets", {"unplaced"}, {"info"}, {{0, 1}, {0, 2}}, nullptr},
      {"no roots", {"pair", "pair -DNAME=g -DCALLEE=f -DCALL=f"}, {}, {}, nullptr},
      {"no objects, no roots", {}, {}, {}, nullptr},
      {"weak and strong in two objects",
       {"pair", "pair -DBIND=STB_WEAK -DCALLEE=h -DCALL=h"},
       {"f"},
       {},
       "link error: duplicate symbol f"},
      {"weak and strong in one object, before a missing root",
       {"inspect"},
       {"nope"},
       {},
       "link error: duplicate symbol f"},
      {"only a local definition", {"pair -DBIND=STB_LOCAL"}, {"f"}, {}, "link error: missing retained symbol f"},
      {"no objects", {}, {"start"}, {}, "link error: missing retained symbol start"},
      {"first missing root",
       {"pair", "pair -DNAME=g -DCALLEE=f -DCALL=f"},
       {"f", "nope", "also"},
       {},
       "link error: missing retained symbol nope"},
      {"symbol index beyond the table",
       {"pair -DCALL=42"},
       {"f"},
       {},
       "object error: symbol index 42 is out of range (4 symbols)"},
  };
  for (const auto& c : cases) {
    // Declared before the objects and filled completely first, so the file bytes outlive
    // everything parsed from them.
    std::vector<std::vector<std::byte>> files;
    for (const char* name : c.objects) files.push_back(fixture(name));
    std::vector<ObjectFile> objects;
    for (const auto& file : files) objects.push_back(*ObjectFile::parse(file));
    const auto kept = reachable_sections(objects, c.roots);
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(kept), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(kept) << c.name << ": " << kept.error().message();
    // The size and the lookups below together prove the sets equal, provided that a case lists no
    // section twice: an extra section would change the count, and a wrong one would fail its
    // lookup.
    EXPECT_EQ(kept->size(), c.kept.size()) << c.name;
    for (const SectionId& id : c.kept)
      EXPECT_TRUE(kept->contains(id)) << c.name << ": (" << id.object_index << ", " << id.section_index << ")";
  }
}

}  // namespace
}  // namespace brelvane
