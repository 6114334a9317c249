/*
 * Exercises package validation by building a record that passes, breaking it, and comparing the
 * exact error text. A record with several faults yields a single error, so separate tests pin the
 * order in which rules and tiles are checked. The rest covers who owns segment bytes, the
 * batch-boundary helper called directly, and the messages and causes of the error types. Many
 * cases rely on the numbers in valid_record(), so a change there can alter what a case proves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "package/application.hpp"

namespace brelvane {
namespace {

// The cases depend on the length of the data, not on the fill value.
std::vector<std::byte> bytes(std::size_t n) { return std::vector<std::byte>(n, std::byte{0xAB}); }

// A record that passes every rule and exercises each list, so that one mutation breaks one rule.
Application valid_record() {
  Application app;
  // Two tiles alike except for their number. The second segment has 4 bytes of data for 0x6E0
  // bytes of memory, which is allowed.
  for (std::uint32_t tile : {0u, 1u}) {
    app.tiles.push_back(TileImage{
        tile, 0x4C010, 0x58000, 0x58000, {Segment{0x4C010, 8, bytes(8), 5}, Segment{0x58000, 0x6E0, bytes(4), 3}}});
  }
  // 0x60000 lies beyond both segments of tile 0, yet the record is valid: a binding must fall
  // inside the tile's memory window, not inside a segment.
  app.inputs.push_back(Binding{"in", "u32", {4}, {RegionSlice{0, 0x60000, 0, 16}}});
  app.outputs.push_back(Binding{"completion", "u32", {1}, {RegionSlice{1, 0x58000, 0, 4}}});
  // A binding with no shape and no slices is accepted.
  app.weights.push_back(Binding{"w", "u8", {}, {}});
  // Pages are numbered from 1 here, so index values cannot be mistaken for list positions in the
  // attach order or the slices.
  app.host_exchange.pages = {HostPage{1, 16}, HostPage{2, 64}};
  app.host_exchange.attach_order = {2, 1};
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 12;  // the command word ends exactly at the page's end
  // The slices use bytes 0 to 16, 16 to 32 and 32 to 64 of page 2, the last ending exactly at its
  // size of 64. Inputs form two batches of one slice; the empty output boundary list is also
  // valid.
  app.host_exchange.calls.push_back(HostCall{
      "load", 7, 1, {HostSlice{2, 0, 0, 16}, HostSlice{2, 16, 16, 16}}, {HostSlice{2, 32, 0, 32}}, 1, {1, 2}, {}});
  app.entry_points.push_back(EntryPoint{"run", 1, 0});
  // Offsets must be distinct multiples of 4.
  app.device_config_writes = {DeviceConfigWrite{0, 1}, DeviceConfigWrite{8, 2}};
  return app;
}

// Refers to the first call inside the record, so mutations through it take effect; the list must
// not be empty.
HostCall& call(Application& app) { return app.host_exchange.calls[0]; }

struct Case {
  const char* what;
  std::function<void(Application&)> mutate;
  const char* expected;  // nullptr: the record stays valid
};

// Each mutation is applied to a fresh record. Where one change would break a second rule as well,
// the expected text also shows which of the two is checked first.
TEST(Validate, OneCasePerRule) {
  const Case cases[] = {
      {"valid as built", [](Application&) {}, nullptr},
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"duplicate config offset", [](Application& a) { a.device_config_writes[1].offset = 0; },
       "unaligned or duplicate device configuration write"},
      {"unaligned config offset",
       [](Application& a) {
         // A single write rules out a duplicate, so the shared message can only come from 6 not
         // being a multiple of 4.
         a.device_config_writes = {DeviceConfigWrite{6, 0}};
       },
       "unaligned or duplicate device configuration write"},
      {"duplicate physical tile", [](Application& a) { a.tiles[1].physical_tile = 0; }, "duplicate physical tile 0"},
      {"segment end wraps",
       [](Application& a) {
         // 0xFFFFFFF0 + 0x10 is 2^32, which becomes 0 in 32 bits. The segment is outside the
         // window too, but the overflow is what gets reported.
         a.tiles[1].segments[0] = Segment{0xFFFFFFF0, 0x10, {}, 5};
       },
       "segment address overflow"},
      {"segment below window", [](Application& a) { a.tiles[1].segments[0].address = 0x4BFFC; },
       "invalid segment on tile 1"},
      {"segment past window",
       [](Application& a) {
         // The window ends at 0xE8000, and 0xE7FF8 + 16 is 0xE8008, 8 bytes beyond it.
         a.tiles[1].segments[0] = Segment{0xE7FF8, 16, {}, 5};
       },
       "invalid segment on tile 1"},
      {"data longer than memory", [](Application& a) { a.tiles[1].segments[0].memory_size = 4; },
       "invalid segment on tile 1"},
      {"data longer than memory, the tile otherwise laid out as tile 0",
       [](Application& a) { a.tiles[1].segments[0].data = bytes(9); }, "invalid segment on tile 1"},
      {"segments overlap",
       [](Application& a) {
         // Renumbering shows that the message names the physical tile, not its position in the
         // list.
         a.tiles[1].physical_tile = 5;
         // Keeps the output binding on an existing tile, so the overlap is the only broken rule.
         a.outputs[0].slices[0].tile = 5;
         // Listed with the higher address first, while the message gives the lower one first:
         // segments are compared in address order. The first ends at 0x4C010, past the other's
         // start at 0x4C008.
         a.tiles[1].segments = {Segment{0x4C008, 0x18, {}, 5}, Segment{0x4C000, 0x10, {}, 5}};
       },
       "overlapping segments on tile 5: 0x4c000..0x4c010 and 0x4c008..0x4c020"},
      {"same start, ties sorted by end",
       [](Application& a) {
         // With equal starts the shorter segment is named first, whatever the list order.
         a.tiles[1].segments = {Segment{0x4C000, 0x20, {}, 5}, Segment{0x4C000, 0x10, {}, 5}};
       },
       "overlapping segments on tile 1: 0x4c000..0x4c010 and 0x4c000..0x4c020"},
      {"whole window",
       [](Application& a) {
         // 0x4C000 + 0x9C000 is 0xE8000, so a segment may fill the window to its last byte.
         a.tiles[1].segments = {Segment{0x4C000, 0x9C000, bytes(16), 5}};
       },
       nullptr},
      {"touching segments",
       [](Application& a) {
         // The lower segment ends at 0x4C010, where the other begins. Ends are exclusive, so this
         // is no overlap.
         a.tiles[1].segments = {Segment{0x4C010, 0x10, {}, 5}, Segment{0x4C000, 0x10, {}, 5}};
       },
       nullptr},
      {"empty segment inside another, memory beyond data",
       [](Application& a) {
         // A segment of size 0 occupies no bytes and cannot overlap, even at an address inside
         // another.
         a.tiles[1].segments = {Segment{0x4C000, 0x100, bytes(8), 5}, Segment{0x4C010, 0, {}, 5}};
       },
       nullptr},
      {"duplicate binding across lists", [](Application& a) { a.inputs[0].name = "completion"; },
       "empty or duplicate binding completion"},
      {"empty binding name", [](Application& a) { a.weights[0].name.clear(); }, "empty or duplicate binding "},
      {"slice wider than 32 bits", [](Application& a) { a.inputs[0].slices[0].size = 0x100000000; },
       "binding in slice is too large"},
      {"slice end wraps",
       [](Application& a) {
         // As with segments, the wrapped end is reported ahead of the window rule.
         a.inputs[0].slices[0] = RegionSlice{0, 0xFFFFFFF0, 0, 0x10};
       },
       "binding address overflow"},
      {"slice on a tile without image", [](Application& a) { a.inputs[0].slices[0].tile = 9; },
       "binding in references invalid tile memory"},
      {"slice below window", [](Application& a) { a.outputs[0].slices[0].tile_address = 0x4BFFF; },
       "binding completion references invalid tile memory"},
      {"slice past window",
       [](Application& a) {
         // 0xE7FFC + 8 is 0xE8004, 4 bytes past the window.
         a.outputs[0].slices[0] = RegionSlice{1, 0xE7FFC, 0, 8};
       },
       "binding completion references invalid tile memory"},
      {"repeated page index", [](Application& a) { a.host_exchange.pages[1].index = 1; }, "invalid host page table"},
      {"attach order names a missing page", [](Application& a) { a.host_exchange.attach_order.push_back(3); },
       "invalid host page table"},
      {"command word past page end", [](Application& a) { a.host_exchange.command_offset = 13; },
       "invalid host startup protocol"},
      {"command offset wraps", [](Application& a) { a.host_exchange.command_offset = ~std::uint64_t{0} - 1; },
       "invalid host startup protocol"},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 3; },
       "invalid host startup protocol"},
      {"no calls: command word unchecked",
       [](Application& a) {
         // Without calls, neither the missing page 3 nor the offset of 1000 is an error.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 3;
         a.host_exchange.command_offset = 1000;
       },
       nullptr},
      {"no invocations", [](Application& a) { call(a).invocations = 0; }, "host call load has no invocations"},
      {"input boundary repeated",
       [](Application& a) {
         // Boundaries must rise strictly; a repeated 2 would describe an empty batch.
         call(a).input_batch_ends = {2, 2};
       },
       "host call load has invalid input batch boundary 2"},
      {"input boundary zero",
       [](Application& a) {
         call(a).input_batch_ends = {0, 2};
       },
       "host call load has invalid input batch boundary 0"},
      {"input boundary past slices", [](Application& a) { call(a).input_batch_ends = {3}; },
       "host call load has invalid input batch boundary 3"},
      {"input batches short", [](Application& a) { call(a).input_batch_ends = {1}; },
       "host call load input batches cover 1 of 2 slices"},
      {"output batches short",
       [](Application& a) {
         // The second output slice is valid in itself and brings the count to 2, so that the
         // boundary list {1} falls one short.
         call(a).outputs.push_back(HostSlice{2, 0, 0, 1});
         call(a).output_batch_ends = {1};
       },
       "host call load output batches cover 1 of 2 slices"},
      {"output boundary past slices", [](Application& a) { call(a).output_batch_ends = {2}; },
       "host call load has invalid output batch boundary 2"},
      {"slice on a missing page", [](Application& a) { call(a).outputs[0].page = 4; },
       "host call load references missing page"},
      {"slice past page end", [](Application& a) { call(a).inputs[1].page_offset = 49; },
       "host call load exceeds page bounds"},
      {"host slice end wraps",
       [](Application& a) {
         // The offset plus 2 wraps round to 1, which would pass a plain comparison with the page
         // size of 64.
         call(a).inputs[0] = HostSlice{2, ~std::uint64_t{0}, 0, 2};
       },
       "host call load exceeds page bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Application app = valid_record();
    c.mutate(app);
    auto result = app.validate();
    if (c.expected == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // Fatal because the lines below call error(), which requires a result without a value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
      EXPECT_EQ(result.error().message(), std::string("invalid package: ") + c.expected);
    }
  }
}

// Plants four faults, listed from the last rule checked to the first, then repairs them one by one
// so that the next rule shows through. The page table fault is never reported, as the binding
// fault still stands before it.
TEST(Validate, FirstViolationInRuleOrderIsReported) {
  Application app = valid_record();
  app.host_exchange.pages[1].index = 1;      // page table
  app.inputs[0].name = "completion";         // bindings
  app.tiles[1].segments[0].address = 0x100;  // tiles
  app.device_config_writes[0].offset = 2;    // configuration writes
  EXPECT_EQ(app.validate().error().message(), "invalid package: unaligned or duplicate device configuration write");
  // Aligned, and distinct from the other write at 8, so this rule now passes.
  app.device_config_writes[0].offset = 4;
  EXPECT_EQ(app.validate().error().message(), "invalid package: invalid segment on tile 1");
  app.tiles[1].segments[0].address = 0x4C010;
  EXPECT_EQ(app.validate().error().message(), "invalid package: empty or duplicate binding completion");
}

// Pins a walk in list order, in which a tile's own segments and the duplicate check are handled
// together, tile by tile.
TEST(Validate, TilesAreCheckedInTheirOrder) {
  // Tiles numbered 5, 7, 7, 5: the repeat met first is 7, though 5 sorts first.
  Application app = valid_record();
  app.tiles.push_back(app.tiles[0]);
  app.tiles.push_back(app.tiles[1]);
  for (std::uint32_t i = 0; const std::uint32_t number : {5u, 7u, 7u, 5u}) app.tiles[i++].physical_tile = number;
  app.outputs[0].slices[0].tile = 5;
  EXPECT_EQ(app.validate().error().message(), "invalid package: duplicate physical tile 7");
  // A tile with a bad segment before the repeat is reported first, one after it is not.
  app.tiles[1].segments[0].address = 0x100;
  // The bad segment is on the second tile, and the number 7 first repeats on the third, so the
  // segment is met earlier.
  EXPECT_EQ(app.validate().error().message(), "invalid package: invalid segment on tile 7");
  app.tiles[1].segments[0].address = 0x4C010;
  // The fourth tile comes after the repeat, so its fault is not reached.
  app.tiles[3].segments[0].address = 0x100;
  EXPECT_EQ(app.validate().error().message(), "invalid package: duplicate physical tile 7");
}

// Construction from a vector copies the bytes, and copying such an object copies them again; an
// object made by view_of(), and its copies, keep pointing at the caller's bytes. Equality compares
// content, whichever kind each side is.
TEST(SegmentBytes, CopiesOwnBytesAndViewsWhatTheyView) {
  const std::vector<std::byte> bytes = {std::byte{1}, std::byte{2}, std::byte{3}};
  SegmentBytes copy;
  {
    const SegmentBytes owned(bytes);
    EXPECT_NE(owned.data(), bytes.data());
    // Assigned to an object declared outside this block, so that it outlives the one it was copied
    // from.
    copy = owned;
    EXPECT_NE(copy.data(), owned.data());
  }
  // Read after the original is gone: the address sanitizer catches a copy that shared its bytes.
  EXPECT_EQ(copy, SegmentBytes::view_of(bytes));
  const SegmentBytes viewed = SegmentBytes::view_of(bytes);
  const SegmentBytes viewed_copy = viewed;
  // The same address shows that copying a view does not duplicate the bytes.
  EXPECT_EQ(viewed_copy.data(), bytes.data());
  const SegmentBytes moved = std::move(copy);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved, viewed);
}

// A default-constructed record is not valid. A broken rule has no underlying error, so the cause
// list is empty.
TEST(Validate, DefaultRecordHasNoTiles) {
  auto result = Application{}.validate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid package: application has no tiles");
  EXPECT_TRUE(result.error().causes().empty());
}

// Calls the helper directly to reach combinations the full record does not, such as a boundary for
// a call with no slices.
TEST(ValidateHostBatchEnds, BoundaryLists) {
  // The slice count is passed separately, so this call's own lists can stay empty; its name
  // appears in the messages.
  const HostCall c{"fetch", 0, 0, {}, {}, 1, {}, {}};
  struct BatchCase {
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    const char* expected;
  };
  // An empty list is accepted whatever the slice count. Otherwise the last boundary must equal it:
  // {1, 3} leaves one of 4 slices uncovered, and {1} is already past the end of 0.
  const BatchCase cases[] = {
      {{}, 7, nullptr},
      {{4}, 4, nullptr},
      {{1, 2, 4}, 4, nullptr},
      {{2, 2}, 4, "host call fetch has invalid output batch boundary 2"},
      {{1, 3}, 4, "host call fetch output batches cover 3 of 4 slices"},
      {{1}, 0, "host call fetch has invalid output batch boundary 1"},
  };
  for (const auto& bc : cases) {
    auto result = validate_host_batch_ends(c, "output", bc.ends, bc.slices);
    if (bc.expected == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), std::string("invalid package: ") + bc.expected);
    }
  }
}

// Each specific error converts to PackageError; its message is a prefix for the kind followed by
// the detail, and the detail alone is the single cause.
TEST(PackageError, MessagesAndCauses) {
  const PackageError capnp = CapnpError{"No space left on device"};
  EXPECT_EQ(capnp.message(), "Cap'n Proto error: No space left on device");
  EXPECT_EQ(capnp.causes(), std::vector<std::string>{"No space left on device"});
  // The text comes from the system's description of the errno value, not from the package code.
  const PackageError io = IoError::from_errno(ENOENT);
  EXPECT_EQ(io.message(), "I/O error: No such file or directory");
  EXPECT_EQ(io.causes(), std::vector<std::string>{"No such file or directory"});
  const PackageError utf8 = Utf8Error{"byte 0xff at 3"};
  EXPECT_EQ(utf8.message(), "invalid UTF-8 text: byte 0xff at 3");
  EXPECT_EQ(utf8.causes(), std::vector<std::string>{"byte 0xff at 3"});
  const PackageError schema_enum = SchemaEnumError{"7"};
  EXPECT_EQ(schema_enum.message(), "unknown schema enum value: 7");
  EXPECT_EQ(schema_enum.causes(), std::vector<std::string>{"7"});
}

}  // namespace
}  // namespace brelvane
