// The device checks on records: each finding has its own message, and a differently laid-out tile
// is information, not a failure.

#include "inspect/device_checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "inspect/tests/packages.hpp"

namespace brelvane {
namespace {

using testing::small_record;

// Renders each finding as "severity check: message", the form the tables below spell out. The
// order from check_device is kept, so comparing two lists also checks the order in which findings
// come.
std::vector<std::string> findings(const Application& application) {
  std::vector<std::string> out;
  for (const DeviceCheck& check : check_device(application)) {
    out.push_back(fmt::format("{} {}: {}", severity_name(check.severity), check.check, check.message));
  }
  return out;
}

// Every case starts from a two-tile record that passes and breaks it in one respect, so a message
// that turns up in the wrong case, or a second one beside it, fails the comparison.
TEST(DeviceChecks, EachProblemIsReportedWithItsOwnMessage) {
  struct Case {
    const char* name;
    std::function<void(Application&)> edit;
    // The complete list of findings; empty means that the edited record must raise nothing.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a package the command would build", [](Application&) {}, {}},
      {"a tile the processor does not have",
       [](Application& a) {
         a.tiles[0].physical_tile = 1472;
         // The output's slice takes the new number too, so that it still names a tile the record
         // has and only the processor's range is broken.
         a.outputs[0].slices[0].tile = 1472;
       },
       {"failure physical tile: tile 0 (physical 1472): the processor has tiles 0 to 1471 only"}},
      {"entry point in the diagnostic area",
       [](Application& a) { a.tiles[0].entry_point = 0x58000; },
       {"failure entry point: tile 0 (physical 0): entry point 0x58000 lies in no code segment"}},
      {"entry point whose word runs past its segment",
       [](Application& a) {
         // Six bytes from 0x4c010 end at 0x4c016. The entry point at 0x4c014 is a multiple of 4
         // and starts inside the segment, but its four-byte word would run to 0x4c018.
         for (TileImage& tile : a.tiles) tile.segments[0].memory_size = 6;
         a.tiles[0].entry_point = 0x4C014;
       },
       {"failure entry point: tile 0 (physical 0): entry point 0x4c014 lies in no code segment"}},
      {"entry point between two words of code",
       [](Application& a) { a.tiles[0].entry_point = 0x4C011; },
       {"failure entry point: tile 0 (physical 0): entry point 0x4c011 is not a multiple of 4"}},
      {"code beyond executable memory",
       [](Application& a) { a.tiles[0].segments[1].memory_size = 0x80000 - 0x4C018 + 4; },
       {"failure executable memory: tile 0 (physical 0): code segment 0x4c018..0x80004 ends beyond executable "
        "memory at 0x80000"}},
      {"code ending exactly at executable memory's end",
       [](Application& a) { a.tiles[0].segments[1].memory_size = 0x80000 - 0x4C018; },
       {}},
      {"diagnostic area in no segment",
       [](Application& a) { a.tiles[0].diagnostic_address = 0x60000; },
       {"failure diagnostic area: tile 0 (physical 0): diagnostic area 0x60000 lies outside the tile's segments"}},
      {"entry point without a name",
       [](Application& a) { a.entry_points[0].name = ""; },
       {"failure entry point name: entry point 0 has an empty name"}},
      {"no entry point at all",
       [](Application& a) { a.entry_points.clear(); },
       {"failure entry points: the package has no entry point to start it by"}},
      {"a tile laid out differently",
       [](Application& a) {
         a.tiles[1].segments[1].memory_size = 16;
         // Four words fill the 16 bytes. The change is on tile 1 because the first tile is the one
         // the message compares with.
         a.tiles[1].segments[1].data = testing::words_of({0, 0, 0, 0});
       },
       {"information layout: tile 1 is laid out differently from the first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application application = small_record(2);
    c.edit(application);
    EXPECT_EQ(findings(application), c.expected);
    // Only the first expected finding decides whether a failure is due, so a case that mixes
    // severities must list a failure first. The layout case expects false here, as its one finding
    // is information.
    EXPECT_EQ(any_failure(check_device(application)), !c.expected.empty() && c.expected[0].starts_with("failure"));
  }
}

TEST(DeviceChecks, ATileWithNothingOnItFailsEveryTileCheckAtOnce) {
  // What a hostile package held and the rules let through: tile 4,000,000,000, entry point 0, no
  // segment, and no entry point.
  Application application;
  application.tiles.push_back(TileImage{4'000'000'000, 0, 0, 0, {}});
  // The record must pass its own rules first; otherwise the findings below would not show that the
  // device checks catch what validate accepts.
  ASSERT_TRUE(application.validate().has_value());
  // There is no executable memory line, since no code segment exists to end too far, and no layout
  // line, since there is no second tile.
  EXPECT_EQ(findings(application),
            (std::vector<std::string>{
                "failure physical tile: tile 0 (physical 4000000000): the processor has tiles 0 to 1471 only",
                "failure entry point: tile 0 (physical 4000000000): entry point 0x0 lies in no code segment",
                "failure diagnostic area: tile 0 (physical 4000000000): diagnostic area 0x0 lies outside the tile's "
                "segments",
                "failure entry points: the package has no entry point to start it by",
            }));
}

}  // namespace
}  // namespace brelvane
