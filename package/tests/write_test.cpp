#include <capnp/any.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "ipuexe.capnp.h"
#include "package/application.hpp"
#include "package/package_message.hpp"
#include "package/schema.hpp"
#include "package/sink.hpp"
#include "support/log.hpp"
#include "support/testing/process.hpp"

namespace brelvane {
namespace {

using Word = std::uint64_t;

// Pointer encodings written out from the wire format's definition, independently of the builder.
constexpr Word struct_ptr(std::uint32_t offset, std::uint16_t data, std::uint16_t pointers) {
  return (Word{pointers} << 48) | (Word{data} << 32) | (Word{offset} << 2);
}
constexpr Word tag(std::uint32_t count, std::uint16_t data, std::uint16_t pointers) {
  return struct_ptr(count, data, pointers);
}
constexpr std::uint32_t bytes_elements = 2, u32_elements = 4, composite_elements = 7;
constexpr Word list_ptr(std::uint32_t offset, std::uint32_t element_size, std::uint32_t count) {
  return (Word{count} << 35) | (Word{element_size} << 32) | (Word{offset} << 2) | 1;
}
constexpr Word far_ptr(std::uint32_t segment, std::uint32_t pad) {
  return (Word{segment} << 32) | (Word{pad} << 3) | 2;
}

std::vector<std::byte> pattern(std::size_t n, unsigned seed = 1) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
  return out;
}

// A stream-framed message split into its segment table (with padding) and its segments' words.
struct Framed {
  std::vector<std::uint32_t> table;
  std::vector<std::vector<Word>> segments;
};

Framed split(const std::vector<std::byte>& bytes) {
  Framed framed;
  std::size_t at = 0;
  auto take_u32 = [&] {
    std::uint32_t v = 0;
    EXPECT_LE(at + 4, bytes.size());
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    at += 4;
    framed.table.push_back(v);
    return v;
  };
  const std::uint32_t count = take_u32() + 1;
  for (std::uint32_t i = 0; i < count; ++i) take_u32();
  if (count % 2 == 0) take_u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<Word> words(framed.table[i + 1]);
    EXPECT_LE(at + words.size() * 8, bytes.size());
    if (at + words.size() * 8 > bytes.size()) return framed;
    std::memcpy(words.data(), bytes.data() + at, words.size() * 8);
    at += words.size() * 8;
    framed.segments.push_back(std::move(words));
  }
  EXPECT_EQ(at, bytes.size());
  return framed;
}

std::vector<std::byte> words_bytes(const std::vector<Word>& words, std::size_t first, std::size_t bytes) {
  std::vector<std::byte> out(bytes);
  std::memcpy(out.data(), words.data() + first, bytes);
  return out;
}

// Reads a package with the official library.
class ReadBack {
 public:
  explicit ReadBack(const std::vector<std::byte>& bytes)
      : words_(kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word))),
        reader_((std::memcpy(words_.begin(), bytes.data(), words_.size() * sizeof(capnp::word)), words_.asPtr()),
                options()) {}
  ipuexe::Application::Reader root() { return reader_.getRoot<ipuexe::Application>(); }

 private:
  static capnp::ReaderOptions options() {
    capnp::ReaderOptions o;
    o.traversalLimitInWords = std::uint64_t{1} << 40;
    return o;
  }
  kj::Array<capnp::word> words_;
  capnp::FlatArrayMessageReader reader_;
};

std::vector<std::byte> written(const Application& app) {
  VectorSink sink;
  auto result = app.write(sink);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return sink.bytes();
}

std::vector<std::byte> bytes_of(capnp::Data::Reader data) {
  return {reinterpret_cast<const std::byte*>(data.begin()), reinterpret_cast<const std::byte*>(data.end())};
}

template <class T, class Reader>
std::vector<T> list_of(Reader list) {
  std::vector<T> out;
  for (auto value : list) out.push_back(value);
  return out;
}

Application rich_record() {
  Application app;
  app.compiler_version = "";
  app.tiles.push_back(TileImage{7,
                                0x4C010,
                                0x58004,
                                0x58000,
                                {Segment{0x4C010, 8, pattern(8), 5}, Segment{0x4C018, 0x300, pattern(300, 3), 5},
                                 Segment{0x58000, 0x6E0, pattern(4, 9), 3}}});
  app.tiles.push_back(TileImage{3, 0x4C020, 0x58008, 0x58010, {Segment{0x4C000, 0x10, {}, 5}}});
  app.tiles.push_back(TileImage{11, 1, 2, 3, {}});
  app.inputs.push_back(Binding{"in", "u32", {2, 3}, {RegionSlice{7, 0x60000, 0, 24}, RegionSlice{3, 0x60000, 24, 0}}});
  app.inputs.push_back(Binding{"mask", "", {}, {}});
  app.outputs.push_back(Binding{"completion", "u32", {1}, {RegionSlice{7, 0x58000, 0x123456789, 4}}});
  app.host_exchange.startup_mark = 0xA5A5;
  app.host_exchange.command_page = 2;
  app.host_exchange.command_offset = 8;
  app.host_exchange.pages = {HostPage{2, 64}, HostPage{5, 0x100000000}};
  app.host_exchange.attach_order = {5, 2};
  app.host_exchange.calls.push_back(HostCall{"first",
                                             3,
                                             2,
                                             {HostSlice{5, 0, 0, 128}, HostSlice{5, 128, 0x200000000, 64}},
                                             {HostSlice{2, 16, 0, 8}},
                                             1,
                                             {1, 2},
                                             {}});
  app.host_exchange.calls.push_back(HostCall{"second", 4, 1, {}, {}, 5, {}, {}});
  app.entry_points = {EntryPoint{"run", 1, 0}, EntryPoint{"", 2, 3}};
  app.device_config_writes = {DeviceConfigWrite{0x10, 0xDEADBEEF}, DeviceConfigWrite{0x14, 0}};
  return app;
}

void expect_bindings(capnp::List<ipuexe::Binding>::Reader got, const std::vector<Binding>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    auto b = got[i];
    EXPECT_TRUE(b.hasName() && b.hasDtype() && b.hasShape() && b.hasSlices());
    EXPECT_EQ(std::string(b.getName().cStr()), want[i].name);
    EXPECT_EQ(std::string(b.getDtype().cStr()), want[i].dtype);
    EXPECT_EQ(list_of<std::uint32_t>(b.getShape()), want[i].shape);
    ASSERT_EQ(b.getSlices().size(), want[i].slices.size());
    for (std::uint32_t j = 0; j < b.getSlices().size(); ++j) {
      auto s = b.getSlices()[j];
      const RegionSlice& w = want[i].slices[j];
      EXPECT_EQ(s.getTile(), w.tile);
      EXPECT_EQ(s.getTileAddress(), w.tile_address);
      EXPECT_EQ(s.getFileOffset(), w.file_offset);
      EXPECT_EQ(s.getSize(), w.size);
    }
  }
}

void expect_host_slices(capnp::List<ipuexe::HostSlice>::Reader got, const std::vector<HostSlice>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].getPage(), want[i].page);
    EXPECT_EQ(got[i].getPageOffset(), want[i].page_offset);
    EXPECT_EQ(got[i].getFileOffset(), want[i].file_offset);
    EXPECT_EQ(got[i].getSize(), want[i].size);
  }
}

TEST(Write, RecordReadsBackFieldForField) {
  const Application app = rich_record();
  ReadBack read(written(app));
  auto root = read.root();

  EXPECT_EQ(root.getSchemaVersion(), 3u);
  EXPECT_TRUE(root.hasCompilerVersion());
  EXPECT_EQ(std::string(root.getCompilerVersion().cStr()), "");
  EXPECT_EQ(std::string(root.getTarget().cStr()), "ipu21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4C000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9C000u);

  ASSERT_EQ(root.getTiles().size(), app.tiles.size());
  for (std::uint32_t i = 0; i < app.tiles.size(); ++i) {
    auto t = root.getTiles()[i];
    const TileImage& w = app.tiles[i];
    EXPECT_EQ(t.getPhysicalTile(), w.physical_tile);
    EXPECT_EQ(t.getEntryPoint(), w.entry_point);
    EXPECT_EQ(t.getCommandAddress(), w.command_address);
    EXPECT_EQ(t.getDiagnosticAddress(), w.diagnostic_address);
    EXPECT_TRUE(t.hasSegments());
    ASSERT_EQ(t.getSegments().size(), w.segments.size());
    for (std::uint32_t j = 0; j < w.segments.size(); ++j) {
      auto s = t.getSegments()[j];
      EXPECT_EQ(s.getAddress(), w.segments[j].address);
      EXPECT_EQ(s.getMemorySize(), w.segments[j].memory_size);
      EXPECT_EQ(s.getFlags(), w.segments[j].flags);
      EXPECT_TRUE(s.hasData());
      EXPECT_EQ(bytes_of(s.getData()), w.segments[j].data);
    }
  }

  expect_bindings(root.getInputs(), app.inputs);
  expect_bindings(root.getOutputs(), app.outputs);
  EXPECT_TRUE(root.hasWeights());
  expect_bindings(root.getWeights(), app.weights);

  ASSERT_TRUE(root.hasHostExchange());
  auto hx = root.getHostExchange();
  EXPECT_EQ(hx.getStartupMark(), 0xA5A5u);
  EXPECT_EQ(hx.getCommandPage(), 2u);
  EXPECT_EQ(hx.getCommandOffset(), 8u);
  ASSERT_EQ(hx.getPages().size(), 2u);
  EXPECT_EQ(hx.getPages()[1].getIndex(), 5u);
  EXPECT_EQ(hx.getPages()[1].getSize(), 0x100000000u);
  EXPECT_EQ(list_of<std::uint32_t>(hx.getAttachOrder()), app.host_exchange.attach_order);
  ASSERT_EQ(hx.getCalls().size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto c = hx.getCalls()[i];
    const HostCall& w = app.host_exchange.calls[i];
    EXPECT_EQ(std::string(c.getName().cStr()), w.name);
    EXPECT_EQ(c.getCommand(), w.command);
    EXPECT_EQ(c.getPhases(), w.phases);
    EXPECT_EQ(c.getInvocations(), w.invocations);
    EXPECT_TRUE(c.hasInputs() && c.hasOutputs() && c.hasInputBatchEnds() && c.hasOutputBatchEnds());
    expect_host_slices(c.getInputs(), w.inputs);
    expect_host_slices(c.getOutputs(), w.outputs);
    EXPECT_EQ(list_of<std::uint32_t>(c.getInputBatchEnds()), w.input_batch_ends);
    EXPECT_EQ(list_of<std::uint32_t>(c.getOutputBatchEnds()), w.output_batch_ends);
  }

  ASSERT_EQ(root.getEntryPoints().size(), 2u);
  EXPECT_EQ(std::string(root.getEntryPoints()[0].getName().cStr()), "run");
  EXPECT_TRUE(root.getEntryPoints()[1].hasName());
  EXPECT_EQ(std::string(root.getEntryPoints()[1].getName().cStr()), "");
  EXPECT_EQ(root.getEntryPoints()[1].getCommand(), 2u);
  EXPECT_EQ(root.getEntryPoints()[1].getExternalSyncs(), 3u);
  ASSERT_EQ(root.getDeviceConfigWrites().size(), 2u);
  EXPECT_EQ(root.getDeviceConfigWrites()[0].getOffset(), 0x10u);
  EXPECT_EQ(root.getDeviceConfigWrites()[0].getValue(), 0xDEADBEEFu);
  EXPECT_EQ(root.getDeviceConfigWrites()[1].getOffset(), 0x14u);
}

// The raw data sections: invocations stored XOR 1, uncovered bytes zero.
TEST(Write, HostCallDataSectionBytes) {
  Application app = rich_record();
  app.host_exchange.calls.push_back(HostCall{"zero", 0xFFFFFFFF, 0xFFFFFFFF, {}, {}, 0, {}, {}});
  wire::MessageBuilder message;
  build_package_message(app, message);
  VectorSink sink;
  ASSERT_TRUE(write_message(message, sink).has_value());
  ReadBack read(sink.bytes());
  auto calls = read.root().getHostExchange().getCalls();
  const std::uint32_t stored[] = {0, 4, 1};  // invocations 1, 5, 0
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto section = capnp::AnyStruct::Reader(calls[i]).getDataSection();
    ASSERT_EQ(section.size(), 16u);
    std::uint32_t slot = 0, uncovered = 0;
    std::memcpy(&slot, section.begin() + 8, 4);
    std::memcpy(&uncovered, section.begin() + 12, 4);
    EXPECT_EQ(slot, stored[i]);
    EXPECT_EQ(uncovered, 0u);
  }
  auto page = capnp::AnyStruct::Reader(read.root().getHostExchange().getPages()[1]).getDataSection();
  EXPECT_EQ(page[4] | page[5] | page[6] | page[7], 0);
}

// The default record, built without validation: every object in segment 0, in creation order.
TEST(Write, DefaultRecordLayout) {
  wire::MessageBuilder message;
  build_package_message(Application{}, message);
  VectorSink sink;
  ASSERT_TRUE(write_message(message, sink).has_value());

  std::vector<Word> expected(27, 0);
  expected[0] = struct_ptr(0, 2, 9);                   // root -> Application at 1..11
  expected[1] = 3 | (Word{0x4C000} << 32);             // schema_version, tile_memory_base
  expected[2] = 0x9C000;                               // tile_memory_size
  expected[3] = list_ptr(8, bytes_elements, 6);        // compiler_version at 12
  expected[4] = list_ptr(8, bytes_elements, 6);        // target at 13
  expected[5] = list_ptr(8, composite_elements, 0);    // tiles at 14
  expected[6] = list_ptr(8, composite_elements, 0);    // inputs at 15
  expected[7] = list_ptr(8, composite_elements, 0);    // outputs at 16
  expected[8] = list_ptr(8, composite_elements, 0);    // weights at 17
  expected[9] = struct_ptr(8, 2, 3);                   // host_exchange at 18..22
  expected[10] = list_ptr(14, composite_elements, 0);  // entry_points at 25
  expected[11] = list_ptr(14, composite_elements, 0);  // device_config_writes at 26
  std::memcpy(&expected[12], "0.1.0", 5);
  std::memcpy(&expected[13], "ipu21", 5);
  expected[14] = tag(0, 2, 1);
  expected[15] = tag(0, 0, 4);
  expected[16] = tag(0, 0, 4);
  expected[17] = tag(0, 0, 4);
  expected[20] = list_ptr(2, composite_elements, 0);  // pages at 23
  expected[21] = list_ptr(2, u32_elements, 0);        // attach_order: no body, at 24
  expected[22] = list_ptr(1, composite_elements, 0);  // calls at 24
  expected[23] = tag(0, 2, 0);
  expected[24] = tag(0, 2, 5);
  expected[25] = tag(0, 1, 1);
  expected[26] = tag(0, 1, 0);

  std::vector<std::byte> want(8 + expected.size() * 8);
  const std::uint32_t table[] = {0, 27};
  std::memcpy(want.data(), table, 8);
  std::memcpy(want.data() + 8, expected.data(), expected.size() * 8);
  EXPECT_EQ(sink.bytes(), want);
  const std::uint8_t root_pointer[] = {0, 0, 0, 0, 2, 0, 9, 0};
  EXPECT_EQ(std::memcmp(sink.bytes().data() + 8, root_pointer, 8), 0);
}

// One tile with segments of 987, 100 and 1900 words of data. Segment 0 holds the root (0..11), the
// texts (12, 13), the tile list (14..17) and the segment list (18..27, pointers at 21, 24, 27); the
// first data fills 28..1014. The second does not fit the 9 free words: a new segment of 2048
// words, landing pad at 0. The third fits behind it (pad at 101, data 102..2001). The binding lists
// (1015..1017), the host exchange (1018..1022) and its page list (1023) fill segment 0 exactly, so
// the empty attach order points at word 1024, and the call list goes to segment 1 (pad 2002).
TEST(Write, SpillsIntoSecondSegmentOfDoubleSize) {
  Application app;
  app.tiles.push_back(
      TileImage{0,
                0,
                0,
                0,
                {Segment{0x4C000, 987 * 8, pattern(987 * 8, 1), 5}, Segment{0x50000, 100 * 8, pattern(100 * 8, 2), 5},
                 Segment{0x60000, 1900 * 8, pattern(1900 * 8, 3), 5}}});
  const auto bytes = written(app);
  const Framed f = split(bytes);
  ASSERT_EQ(f.table, (std::vector<std::uint32_t>{1, 1024, 2008, 0}));
  ASSERT_EQ(f.segments.size(), 2u);
  const auto& s0 = f.segments[0];
  const auto& s1 = f.segments[1];

  EXPECT_EQ(s0[21], list_ptr(28 - 22, bytes_elements, 987 * 8));
  EXPECT_EQ(words_bytes(s0, 28, 987 * 8), app.tiles[0].segments[0].data);
  EXPECT_EQ(s0[24], far_ptr(1, 0));
  EXPECT_EQ(s1[0], list_ptr(0, bytes_elements, 100 * 8));
  EXPECT_EQ(words_bytes(s1, 1, 100 * 8), app.tiles[0].segments[1].data);
  EXPECT_EQ(s0[27], far_ptr(1, 101));
  EXPECT_EQ(s1[101], list_ptr(0, bytes_elements, 1900 * 8));
  EXPECT_EQ(words_bytes(s1, 102, 1900 * 8), app.tiles[0].segments[2].data);

  EXPECT_EQ(s0[9], struct_ptr(1018 - 10, 2, 3));                      // host_exchange
  EXPECT_EQ(s0[1020], list_ptr(1023 - 1021, composite_elements, 0));  // pages
  EXPECT_EQ(s0[1021], list_ptr(1024 - 1022, u32_elements, 0));        // empty attach order at the full end
  EXPECT_EQ(s0[1022], far_ptr(1, 2002));                              // calls
  EXPECT_EQ(s1[2002], list_ptr(0, composite_elements, 0));
  EXPECT_EQ(s1[2003], tag(0, 2, 5));
  EXPECT_EQ(s0[10], far_ptr(1, 2004));  // entry_points
  EXPECT_EQ(s0[11], far_ptr(1, 2006));  // device_config_writes

  ReadBack read(bytes);
  EXPECT_EQ(read.root().getHostExchange().getAttachOrder().size(), 0u);
  EXPECT_EQ(bytes_of(read.root().getTiles()[0].getSegments()[2].getData()), app.tiles[0].segments[2].data);
}

// An object larger than the next size gets a segment of exactly its size plus the landing pad, so
// the next object that misses segment 0 needs a third segment (next size 2048 + 3001).
TEST(Write, OversizedObjectGetsSegmentOfItsOwnSize) {
  Application app;
  app.tiles.push_back(
      TileImage{0,
                0,
                0,
                0,
                {Segment{0x4C000, 987 * 8, pattern(987 * 8), 5}, Segment{0x50000, 3000 * 8, pattern(3000 * 8), 5},
                 Segment{0x60000, 1900 * 8, pattern(1900 * 8), 5}}});
  const Framed f = split(written(app));
  EXPECT_EQ(f.table, (std::vector<std::uint32_t>{2, 1024, 3001, 1907}));
  ASSERT_EQ(f.segments.size(), 3u);
  EXPECT_EQ(f.segments[0][27], far_ptr(2, 0));
  EXPECT_EQ(f.segments[2][0], list_ptr(0, bytes_elements, 1900 * 8));
}

// The compiler version (8071 bytes, words 12..1020) and the target (1021) leave two words of
// segment 0. The list of 683 tiles (2050 words and a pad) fills a new segment exactly. Tile 0's
// segment list (one tag word) then fits neither its own segment nor the newest, but it fits
// segment 0 behind a landing pad; tile 1's list needs a third segment.
TEST(Write, ObjectGoesToEarlierSegmentWithRoom) {
  Application app;
  app.compiler_version = std::string(8071, 'v');
  for (std::uint32_t i = 0; i < 683; ++i) app.tiles.push_back(TileImage{i, 0, 0, 0, {}});
  const auto bytes = written(app);
  const Framed f = split(bytes);
  ASSERT_EQ(f.segments.size(), 3u);
  EXPECT_EQ(f.table[1], 1024u);
  EXPECT_EQ(f.table[2], 2051u);
  const auto& s0 = f.segments[0];
  const auto& s1 = f.segments[1];
  EXPECT_EQ(s0[5], far_ptr(1, 0));  // tiles
  EXPECT_EQ(s1[0], list_ptr(0, composite_elements, 683 * 3));
  EXPECT_EQ(s1[1], tag(683, 2, 1));
  EXPECT_EQ(s1[4], far_ptr(0, 1022));  // tile 0's segments
  EXPECT_EQ(s0[1022], list_ptr(0, composite_elements, 0));
  EXPECT_EQ(s0[1023], tag(0, 2, 1));
  EXPECT_EQ(s1[7], far_ptr(2, 0));  // tile 1's segments
  EXPECT_EQ(f.segments[2][1], tag(0, 2, 1));

  ReadBack read(bytes);
  ASSERT_EQ(read.root().getTiles().size(), 683u);
  EXPECT_EQ(read.root().getTiles()[682].getPhysicalTile(), 682u);
  EXPECT_EQ(read.root().getCompilerVersion().size(), 8071u);
}

// Eight tiles of nearly a whole window each (5 MB): the later segments are large enough to be
// mapped straight from the system rather than taken from the heap; contents and the zero padding
// after each blob must be the same either way.
TEST(Write, LargePackageReadsBack) {
  Application app;
  constexpr std::size_t blob = 0x9C000 - 3;
  for (std::uint32_t t = 0; t < 8; ++t) {
    app.tiles.push_back(TileImage{t, 0, 0, 0, {Segment{0x4C000, 0x9C000, pattern(blob, t), 5}}});
  }
  const auto bytes = written(app);
  // Segment capacities in words: 1024, the first blob and its pad (79873), 81921, 163842 and
  // 327684, which takes the last four blobs.
  EXPECT_EQ(split(bytes).segments.size(), 5u);
  ReadBack read(bytes);
  for (std::uint32_t t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    auto data = read.root().getTiles()[t].getSegments()[0].getData();
    EXPECT_EQ(bytes_of(data), app.tiles[t].segments[0].data);
    std::uint8_t padding[3];
    std::memcpy(padding, data.end(), 3);  // the rest of the blob's last word
    EXPECT_EQ(padding[0] | padding[1] | padding[2], 0);
  }
}

TEST(Write, SameRecordSameBytesThroughEverySink) {
  const Application app = rich_record();
  const auto first = written(app);
  EXPECT_EQ(written(app), first);

  testing::TempDir dir;
  const auto path = dir.path() / "out.ipuexe";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  EXPECT_TRUE(app.write(sink).has_value());
  ::close(fd);
  const std::string file = testing::read_file(path);
  EXPECT_EQ(file.size(), first.size());
  EXPECT_EQ(std::memcmp(file.data(), first.data(), first.size()), 0);
}

// Tiles whose segments cycle through blob lengths around every word and size boundary, from empty
// to larger than a segment's first capacity, so that blobs land both in and behind landing pads.
Application many_segments_record() {
  constexpr std::size_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 300, 511, 4095, 4096, 8193, 46080, 46085};
  Application app;
  std::size_t next = 0;
  for (std::uint32_t t = 0; t < 560; ++t) {
    TileImage tile{t, 0x4C000, 0x58004, 0x58000, {}};
    for (std::uint32_t i = 0; i < 1 + t % 5; ++i) {
      const std::size_t length = lengths[next++ % std::size(lengths)];
      tile.segments.push_back(
          Segment{0x4C000 + i * 0x10000, static_cast<std::uint32_t>(length + 8), pattern(length, t * 7 + i), 5});
    }
    app.tiles.push_back(std::move(tile));
  }
  app.outputs.push_back(Binding{"completion", "u32", {560}, {RegionSlice{0, 0x58000, 0, 4}}});
  app.entry_points.push_back(EntryPoint{"run", 1, 0});
  return app;
}

std::uint64_t fnv1a(const std::vector<std::byte>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325;
  for (std::byte b : bytes) h = (h ^ std::to_integer<std::uint64_t>(b)) * 0x100000001b3;
  return h;
}

// Stands in for the system call: every other call is interrupted, the others take from 1 to 20011
// bytes, so that the sink must resume mid-buffer (a blob, its padding, the structure) and across
// buffers.
struct ShortWrites {
  static inline int calls = 0;
  static inline int largest_count = 0;
  static ssize_t writev(int fd, const iovec* iov, int count) {
    largest_count = std::max(largest_count, count);
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    std::vector<iovec> prefix;
    std::size_t left = 1 + static_cast<std::size_t>(calls) * 7919 % 20011;
    for (int i = 0; i < count && left != 0; ++i) {
      prefix.push_back({iov[i].iov_base, std::min(left, iov[i].iov_len)});
      left -= prefix.back().iov_len;
    }
    return ::writev(fd, prefix.data(), static_cast<int>(prefix.size()));
  }
};

std::vector<std::byte> written_to_file(const Application& app, FdSink::Writev writev) {
  testing::TempDir dir;
  const auto path = dir.path() / "out.ipuexe";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  FdSink sink(fd, writev);
  auto result = app.write(sink);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  ::close(fd);
  const std::string file = testing::read_file(path);
  return {reinterpret_cast<const std::byte*>(file.data()),
          reinterpret_cast<const std::byte*>(file.data() + file.size())};
}

// The bytes are those the writer produced when it copied every blob into its segments (digest
// recorded then), whichever sink takes them and however little the descriptor accepts per call.
TEST(Write, ManySegmentsSameBytesThroughEverySink) {
  const Application app = many_segments_record();
  const auto bytes = written(app);
  EXPECT_EQ(bytes.size(), 10267960u);
  EXPECT_EQ(fnv1a(bytes), 13005767069344923219u);
  EXPECT_EQ(written_to_file(app, ::writev), bytes);
  EXPECT_EQ(written_to_file(app, ShortWrites::writev), bytes);
  EXPECT_EQ(ShortWrites::largest_count, IOV_MAX);  // more buffers than one call may take

  ReadBack read(bytes);
  auto tiles = read.root().getTiles();
  ASSERT_EQ(tiles.size(), app.tiles.size());
  for (std::uint32_t t = 0; t < tiles.size(); ++t) {
    ASSERT_EQ(tiles[t].getSegments().size(), app.tiles[t].segments.size());
    for (std::uint32_t i = 0; i < app.tiles[t].segments.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "tile " << t << " segment " << i);
      auto data = tiles[t].getSegments()[i].getData();
      EXPECT_EQ(bytes_of(data), app.tiles[t].segments[i].data);
      const std::size_t padding = (8 - data.size() % 8) % 8;
      EXPECT_EQ(std::count(data.end(), data.end() + padding, 0), static_cast<long>(padding));
    }
  }
}

// Makes a record's segment bytes while it is written, by key; fails for the key `failing`.
class RecordProducer final : public BytesProducer {
 public:
  std::vector<std::vector<std::byte>> bytes;
  std::optional<std::uint64_t> failing;
  std::expected<void, std::string> produce(std::uint64_t key, std::span<std::byte> out) const override {
    if (key == failing) return std::unexpected("no bytes for key " + std::to_string(key));
    EXPECT_EQ(out.size(), bytes.at(key).size());
    std::ranges::copy(bytes.at(key), out.begin());
    return {};
  }
};

// The record with every segment's bytes made by `producer` instead of held.
Application produced_copy(const Application& app, RecordProducer& producer) {
  Application copy = app;
  for (TileImage& tile : copy.tiles) {
    for (Segment& segment : tile.segments) {
      const std::uint64_t key = producer.bytes.size();
      producer.bytes.emplace_back(segment.data.begin(), segment.data.end());
      segment.data = SegmentBytes::produced_by(producer, key, segment.data.size());
    }
  }
  return copy;
}

// Collects what it is given, and how many calls gave it.
class CountingSink final : public ByteSink {
 public:
  int calls = 0;
  VectorSink inner;
  std::expected<void, std::error_code> write(std::span<const std::span<const std::byte>> buffers) override {
    ++calls;
    return inner.write(buffers);
  }
};

// Bytes made as the message is written give the message that held bytes give: short ones made in
// place, long ones into the writer's staging buffer, which fills and is handed over many times
// (10 MB of blobs), also to a descriptor that takes a little at a time.
TEST(Write, ProducedBytesWriteTheSameMessage) {
  const Application held = many_segments_record();
  RecordProducer producer;
  const Application produced = produced_copy(held, producer);
  EXPECT_EQ(produced.tiles[3].segments[1].data, held.tiles[3].segments[1].data);  // made to be compared
  EXPECT_EQ(produced.tiles[3].segments[1].data.producer(), &producer);

  CountingSink sink;
  ASSERT_TRUE(produced.write(sink).has_value());
  EXPECT_EQ(sink.inner.bytes(), written(held));
  EXPECT_GT(sink.calls, 10);
  EXPECT_EQ(written_to_file(produced, ShortWrites::writev), sink.inner.bytes());
}

// A producer's failure is the write's, with its text. Bytes made in place fail before anything is
// written; bytes made while writing (here the record's last blob of that length) fail after the
// staging buffer was handed over a few times, and what went before stays written.
TEST(Write, ProducerFailureBecomesCapnpError) {
  const Application held = many_segments_record();
  for (const std::size_t length : {std::size_t{7}, std::size_t{46080}}) {
    SCOPED_TRACE(length);
    RecordProducer producer;
    const Application produced = produced_copy(held, producer);
    const auto last = std::ranges::find_if(producer.bytes.rbegin(), producer.bytes.rend(),
                                           [&](const auto& b) { return b.size() == length; });
    ASSERT_NE(last, producer.bytes.rend());
    producer.failing = static_cast<std::uint64_t>(producer.bytes.rend() - last - 1);
    CountingSink sink;
    auto result = produced.write(sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Cap'n Proto error: no bytes for key " + std::to_string(*producer.failing));
    EXPECT_EQ(sink.calls == 0, length <= wire::max_copied_data_bytes) << sink.calls;
  }
}

class RecordingSink final : public ByteSink {
 public:
  int calls = 0;
  std::expected<void, std::error_code> write(std::span<const std::span<const std::byte>>) override {
    ++calls;
    return {};
  }
};

struct LogCapture {
  std::vector<std::string> events;
  LogSink previous;
  LogCapture() {
    previous = set_log_sink([this](LogLevel level, std::string_view message, std::span<const LogField> fields) {
      std::string line(level == LogLevel::Info ? "INFO " : "DEBUG ");
      line.append(message);
      for (const auto& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
      events.push_back(line);
    });
  }
  ~LogCapture() { set_log_sink(std::move(previous)); }
};

TEST(Write, FailingRecordWritesNothing) {
  LogCapture log;
  RecordingSink sink;
  Application app = rich_record();
  app.tiles[1].physical_tile = 7;
  auto result = app.write(sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid package: duplicate physical tile 7");
  EXPECT_EQ(sink.calls, 0);
  EXPECT_TRUE(log.events.empty());
}

TEST(Write, SinkFailureBecomesCapnpError) {
  LogCapture log;
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  auto result = rich_record().write(sink);
  ::close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
  EXPECT_EQ(result.error().message(), "Cap'n Proto error: No space left on device");
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"No space left on device"});
  EXPECT_EQ(log.events, std::vector<std::string>{"INFO writing application package tiles=3"});
}

TEST(Write, LogsStartAndEnd) {
  LogCapture log;
  written(rich_record());
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"INFO writing application package tiles=3", "INFO application package written"}));
}

TEST(MessageBuilder, ListTooLargeForItsPointerIsRefusedWithoutAllocating) {
  wire::MessageBuilder message;
  auto root = wire::ApplicationBuilder::init_root(message);
  auto host = root.init_host_exchange();
  const auto before = message.segment_table();
  EXPECT_EQ(host.init_attach_order(std::size_t{1} << 29).size(), 0u);
  EXPECT_TRUE(message.too_large());
  EXPECT_EQ(message.segment_table(), before);
}

}  // namespace
}  // namespace brelvane
