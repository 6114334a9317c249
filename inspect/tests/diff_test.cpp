// What --diff reports between two records: the summary fields, then per group of tiles the
// segments and the first differing words, nothing that is the same, and no more than asked for.

#include "inspect/diff.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "exchange/decode.hpp"
#include "inspect/inspection.hpp"
#include "inspect/tests/packages.hpp"

namespace brelvane {
namespace {

using testing::small_record;
using testing::words_of;

// Builds the same three-tile record twice and edits only the second, so the text holds exactly
// what `edit` changed. `max` limits both the collecting of differences and their printing.
std::string diff_of(const std::function<void(Application&)>& edit, std::size_t max = 20) {
  const Application before = small_record(3);
  Application after = small_record(3);
  edit(after);
  return diff_text(diff_packages(before, after, max), max);
}

TEST(Diff, ShowsEachKindOfDifferenceAndNothingElse) {
  // The expected text takes its disassembly from the same function the diff's reader sees, so a
  // change of mnemonic spelling does not break this test; only the words and their places are
  // fixed here.
  const std::string br = disassemble(*encode_br_m(15));
  struct Case {
    const char* name;
    std::function<void(Application&)> edit;
    // The whole report, compared character by character; an empty string means that nothing may be
    // printed, not even a heading.
    std::string expected;
  };
  const Case cases[] = {
      {"the same record", [](Application&) {}, ""},
      {"a summary field", [](Application& a) { a.compiler_version = "0.2.0\x1b"; },
       "compiler_version: \"0.1.0\" -> \"0.2.0\\x1b\"\n"},
      {"a value that reads like the arrow between two",
       [](Application& a) { a.compiler_version = "a\" -> \"b\xe2\x80\xae"; },
       "compiler_version: \"0.1.0\" -> \"a\\\" -> \\\"b\\u{202e}\"\n"},
      {"a binding added whose name is not UTF-8",
       [](Application& a) {
         // The name holds a byte that is not UTF-8 and a quote. Both must come out escaped inside
         // the printed JSON, so that the name cannot end its own string early.
         a.outputs.push_back(Binding{"d\xff\"", "u32", {1}, {}});
       },
       "outputs[1]: added {\"name\":\"d\\xff\\\"\",\"dtype\":\"u32\",\"shape\":[1],\"slices\":[]}\n"},
      {"two tiles listed the other way round", [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); },
       "tile order: physical tiles 0, 1 -> 1, 0\n"},
      {"two segments listed the other way round",
       [](Application& a) { std::swap(a.tiles[2].segments[0], a.tiles[2].segments[2]); },
       "physical tile 2:\n  segment order: 0x4c010, 0x4c018 -> 0x4c018, 0x4c010\n"},
      {"a binding's slice and an added entry point",
       [](Application& a) {
         // A changed field is named by its path with both values, while an added element is
         // printed whole under its new index, here 1 after the existing entry point 0.
         a.outputs[0].slices[0].size = 8;
         a.entry_points.push_back(EntryPoint{"again", 1, 0});
       },
       "outputs[0].slices[0].size: 4 -> 8\n"
       "entry_points[1]: added {\"name\":\"again\",\"command\":1,\"external_syncs\":0}\n"},
      {"one word of code on two tiles",
       [](Application& a) {
         // Tiles 0 and 2 load different numbers in their first word, yet share one heading: tiles
         // are grouped by equal differences, not by equal contents. The first and last words
         // repeat what the record already holds, so only the word at 0x4c018 + 4 = 0x4c01c is
         // listed.
         for (std::uint32_t t : {0U, 2U})
           a.tiles[t].segments[1].data = words_of({*encode_setzi_m(1, t), *encode_br_m(14), 0});
       },
       fmt::format("physical tiles 0, 2:\n  0x4c01c: {:08x} -> {:08x}  {} -> {}\n", *encode_br_m(15), *encode_br_m(14),
                   br, disassemble(*encode_br_m(14)))},
      {"a segment moved, resized and flagged on one tile, the entry point with it",
       [](Application& a) {
         a.tiles[1].entry_point = 0x4C020;
         // The segment keeps its size, data and flags, so it must be reported as moved and not as
         // one removed and another added.
         a.tiles[1].segments[0].address = 0x4C020;
         // The memory grows to 16 bytes while the data stays at 12, which is why the report gives
         // both numbers on each side.
         a.tiles[1].segments[1].memory_size = 16;
         a.tiles[1].segments[2].flags = 7;
       },
       "physical tile 1:\n"
       "  entry point 0x4c010 -> 0x4c020\n"
       "  segment 0x4c010 moved to 0x4c020\n"
       "  segment 0x4c018 resized: 12 bytes (12 of data) -> 16 bytes (12 of data)\n"
       "  segment 0x58000 flags 3 -> 7\n"},
      {"a segment added and a tile removed",
       [](Application& a) {
         a.tiles[0].segments.push_back(Segment{0x60000, 4, words_of({1}), 3});
         // Dropping the last tile shows twice: in the summary as a count from 3 to 2, and under
         // physical tile 2 with the number of segments that went with it.
         a.tiles.pop_back();
       },
       "tiles: 3 -> 2\n"
       "physical tile 0:\n  segment 0x60000..0x60004 flags 3 added\n"
       "physical tile 2:\n  tile removed with 3 segments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diff_of(c.edit), c.expected);
  }
}

// Data of `length` bytes counting up from 1, the last one changed when `changed`.
SegmentBytes counting(std::size_t length, bool changed = false) {
  std::vector<std::byte> bytes(length);
  // Distinct bytes make a wrong offset or byte order visible: the first word, bytes 01 02 03 04,
  // reads 04030201.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = std::byte(i + 1);
  // Flips the top bit, so 05 becomes 85. `length` must be at least 1 when `changed` is set,
  // because an empty vector has no last byte.
  if (changed) bytes.back() ^= std::byte{0x80};
  return SegmentBytes(bytes);
}

// Whole words are compared as little-endian words, and the one to three bytes left after them as
// single bytes. The lengths here put the only change in each kind of tail and in the last byte of
// a full word.
TEST(Diff, EveryByteOfTheDataBothSegmentsHoldIsCompared) {
  struct Case {
    std::size_t before;
    std::size_t after;
    bool changed;  // the last byte of the data after, which is also the last that both hold
    std::string shown;
  };
  // The memory size is 1760 on both sides; a different amount of data alone is enough for this
  // line.
  constexpr std::string_view resized =
      "  segment 0x58000 resized: 1760 bytes ({} of data) -> 1760 bytes ({} of data)\n";
  // With 6 bytes before and 7 after, the seventh exists on one side only and gives just the resize
  // line. With 7 before and 6 after, the shared tail at 0x58004 is two bytes long, and 06 against
  // 86 is listed as well.
  const Case cases[] = {
      {1, 1, true, "  0x58000: bytes 01 -> 81\n"},  // shorter than a word
      {2, 2, true, "  0x58000: bytes 01 02 -> 01 82\n"},
      {3, 3, true, "  0x58000: bytes 01 02 03 -> 01 02 83\n"},
      {5, 5, true, "  0x58004: bytes 05 -> 85\n"},  // tails of 1, 2 and 3 bytes after whole words
      {6, 6, true, "  0x58004: bytes 05 06 -> 05 86\n"},
      {7, 7, true, "  0x58004: bytes 05 06 07 -> 05 06 87\n"},
      {8, 8, true, "  0x58004: 08070605 -> 88070605\n"},
      {6, 6, false, ""},
      {6, 7, false, fmt::format(resized, 6, 7)},
      {7, 6, true, fmt::format(resized, 7, 6) + "  0x58004: bytes 05 06 -> 05 86\n"},
      {0, 3, false, fmt::format(resized, 0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} bytes", c.before, c.after));
    Application before = small_record(1);
    Application after = small_record(1);
    before.tiles[0].segments[2].data = counting(c.before);
    after.tiles[0].segments[2].data = counting(c.after, c.changed);
    const PackageDiff diff = diff_packages(before, after, 20);
    // The tile's heading is expected only when there is a line to put under it.
    EXPECT_EQ(diff_text(diff, 20), c.shown.empty() ? "" : "physical tile 0:\n" + c.shown);
    // Ties the diff's verdict to equality of the records, in the unchanged case as well as the
    // changed ones.
    EXPECT_EQ(diff.same(), before == after);
  }
  // A difference in the tail is counted with the words when more differ than are listed.
  Application before = small_record(1);
  Application after = small_record(1);
  before.tiles[0].segments[2].data = counting(7);
  // All seven bytes differ: one whole word and a tail of three. The limit of 1 lists the word, and
  // the tail counts as the one more. Printing gets the larger limit of 20, so that the counting
  // line itself is not cut off.
  std::vector<std::byte> bytes(7, std::byte{0xEE});
  after.tiles[0].segments[2].data = SegmentBytes(bytes);
  EXPECT_EQ(diff_text(diff_packages(before, after, 1), 20),
            "physical tile 0:\n  0x58000: 04030201 -> eeeeeeee\n  segment 0x58000: 1 more differing words\n");
}

TEST(Diff, PackagesAreTheSameExactlyWhenTheirRecordsAreEqual) {
  // Each edit touches one part of the record. A field added to the record needs an edit here, or a
  // diff that overlooks it would go unnoticed.
  const std::function<void(Application&)> edits[] = {
      [](Application& a) { a.compiler_version += "."; },
      [](Application& a) { a.tiles[1].physical_tile = 7; },
      [](Application& a) { a.tiles[1].entry_point += 4; },
      [](Application& a) { a.tiles[1].command_address += 4; },
      [](Application& a) { a.tiles[1].diagnostic_address += 4; },
      [](Application& a) { std::swap(a.tiles[0], a.tiles[2]); },
      [](Application& a) { a.tiles.pop_back(); },
      [](Application& a) { a.tiles[1].segments[1].address += 4; },
      [](Application& a) { a.tiles[1].segments[1].memory_size += 4; },
      [](Application& a) { a.tiles[1].segments[1].flags = 3; },
      [](Application& a) { a.tiles[1].segments[1].data = counting(11); },
      [](Application& a) { std::swap(a.tiles[1].segments[0], a.tiles[1].segments[1]); },
      [](Application& a) { a.tiles[1].segments.pop_back(); },
      [](Application& a) { a.outputs[0].name += "!"; },
      [](Application& a) { a.outputs[0].dtype = "f32"; },
      [](Application& a) { a.outputs[0].shape.push_back(1); },
      [](Application& a) { a.outputs[0].slices[0].file_offset = 8; },
      [](Application& a) { a.inputs = a.outputs; },
      [](Application& a) { a.weights = a.outputs; },
      [](Application& a) { a.host_exchange.startup_mark = 1; },
      [](Application& a) { a.host_exchange.command_offset = 1; },
      [](Application& a) {
        a.host_exchange.pages.push_back({0, 4096});
      },
      [](Application& a) { a.host_exchange.attach_order.push_back(0); },
      [](Application& a) {
        a.host_exchange.calls.push_back(HostCall{"call", 0, 1, {{0, 0, 0, 4}}, {}, 1, {}, {1}});
      },
      [](Application& a) { a.entry_points[0].name = "walk"; },
      [](Application& a) { a.entry_points[0].external_syncs = 2; },
      [](Application& a) {
        a.device_config_writes.push_back({4, 5});
      },
  };
  const Application before = small_record(3);
  // Two records built separately must compare as the same before a difference found below can be
  // put down to its edit.
  EXPECT_TRUE(diff_packages(before, small_record(3), 20).same());
  for (std::size_t e = 0; e < std::size(edits); ++e) {
    SCOPED_TRACE(fmt::format("edit {}", e));
    Application after = small_record(3);
    edits[e](after);
    // Guards the list itself: an edit that sets a field to the value it already had stops here,
    // instead of looking like a fault in the diff.
    ASSERT_NE(before, after);
    const PackageDiff diff = diff_packages(before, after, 20);
    EXPECT_FALSE(diff.same());
    // The other direction too, since what was added one way is removed the other way and has to be
    // noticed just as well.
    EXPECT_FALSE(diff_packages(after, before, 20).same());
    // A difference that was found must also be visible to the reader of the text.
    EXPECT_NE(diff_text(diff, 20), "");
  }
}

TEST(Diff, MaxBoundsEveryListAndCountsTheRest) {
  auto many_words = [](Application& a) {
    // The data grows from one word to six, but only the first word exists on both sides, so each
    // tile gets a resize line and one differing word.
    for (TileImage& tile : a.tiles) tile.segments[2].data = words_of({1, 2, 3, 4, 5, 6});
    // This extra change gives tile 1 three differences and separates it from tiles 0 and 2. Those
    // two have exactly two and reach the limit without a line for the rest.
    a.tiles[1].diagnostic_address = 0x58004;
    a.compiler_version = "0.2.0";
    a.entry_points[0].command = 1;
    // The third summary difference, one over the limit of 2 used below, so it is counted and not
    // shown.
    a.entry_points[0].external_syncs = 1;
  };
  EXPECT_EQ(diff_of(many_words, 2),
            "compiler_version: \"0.1.0\" -> \"0.2.0\"\n"
            "entry_points[0].command: 0 -> 1\n"
            "... 1 more differences of the summary\n"
            "physical tiles 0, 2:\n"
            "  segment 0x58000 resized: 1760 bytes (4 of data) -> 1760 bytes (24 of data)\n"
            "  0x58000: 00000000 -> 00000001\n"
            "physical tile 1:\n"
            "  diagnostic area 0x58000 -> 0x58004\n"
            "  segment 0x58000 resized: 1760 bytes (4 of data) -> 1760 bytes (24 of data)\n"
            "  ... 1 more differences of these tiles\n");

  Application before = small_record(1);
  Application after = small_record(1);
  after.tiles[0].segments[2].data = SegmentBytes(std::vector<std::byte>(0x6E0, std::byte{1}));
  // Both sides have the same 0x6E0 bytes of data, so no resize line takes a place in the list.
  // That makes 440 words, all of them different.
  before.tiles[0].segments[2].data = SegmentBytes(std::vector<std::byte>(0x6E0, std::byte{0}));
  const PackageDiff diff = diff_packages(before, after, 3);
  ASSERT_EQ(diff.tiles.size(), 1U);
  // Three listed words and one entry for the rest: 440 - 3 = 437.
  ASSERT_EQ(diff.tiles[0].changes.size(), 4U);
  EXPECT_EQ(diff.tiles[0].changes[3].text, "segment 0x58000: 437 more differing words");
  const nlohmann::json document = diff_document(diff, 3);
  EXPECT_EQ(document["same"], false);
  ASSERT_EQ(document["tiles"][0]["changes"].size(), 3U);
  // The third differing word, two words after 0x58000.
  EXPECT_EQ(document["tiles"][0]["changes"][2]["address"], 0x58008);
  // Counts list entries, not words: the document's limit of 3 leaves out the fourth entry, the one
  // that stands for the 437 words.
  EXPECT_EQ(document["tiles"][0]["changes_not_shown"], 1);
  // With room for four entries the counting entry is shown, and carries its number as a value and
  // not only in its text.
  EXPECT_EQ(diff_document(diff, 4)["tiles"][0]["changes"][3]["count"], 437);
}

// JSON text has to be valid UTF-8, so a byte that is not becomes U+FFFD here, where the text
// report shows it as an escape such as \xff.
TEST(Diff, JsonOfTextThatIsNotUtf8StillParses) {
  const Application before = small_record(1);
  Application after = small_record(1);
  after.compiler_version = "0.1\xff";
  after.outputs[0].name = "done\xfe\x1b";
  const std::string document = json_text(diff_document(diff_packages(before, after, 20), 20));
  // Stops the test here with the document in the message, because parse would throw on invalid
  // JSON.
  ASSERT_TRUE(nlohmann::json::accept(document)) << document;
  const nlohmann::json parsed = nlohmann::json::parse(document);
  EXPECT_EQ(parsed["summary"][0]["after"], "0.1\ufffd");
  EXPECT_EQ(parsed["summary"][1]["field"], "outputs[0].name");
  // The escape character is valid UTF-8, so it must survive writing and parsing unchanged; only
  // the byte before it is replaced.
  EXPECT_EQ(parsed["summary"][1]["after"], "done\ufffd\x1b");
}

TEST(Diff, TilesListedTwicePairInTheirOrder) {
  // Hostile but readable: the second image of physical tile 0 pairs with the second, not with none.
  Application before = small_record(2);
  before.tiles[1].physical_tile = 0;
  // A copy of the edited record, so that both sides list physical tile 0 twice and differ in
  // nothing yet.
  Application after = before;
  EXPECT_TRUE(diff_packages(before, after, 20).same());
  after.tiles[1].entry_point = 0x4C018;
  // Only the second image's entry point changed, so one line is due. Matching by number alone
  // could compare it with the wrong image or report a tile as added or removed.
  EXPECT_EQ(diff_text(diff_packages(before, after, 20), 20), "physical tile 0:\n  entry point 0x4c010 -> 0x4c018\n");
}

}  // namespace
}  // namespace brelvane
