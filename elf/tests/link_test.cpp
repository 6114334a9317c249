/*
 * Links small fixture objects with link() and compares the outcome with literal expectations:
 * image bytes, segments, symbol table, entry address, error text and log events. The runtime
 * fixture serves as the full example, placed from 0x4C018 with externals that vary by tile, while
 * the edge, bounds and pair fixtures are bent by -D arguments to reach one rule or failure at a
 * time. Code sections are filled with 0xAA or 0xBB, so a relocation that touches bits outside its
 * field shows up in the byte comparison. Expected words therefore combine that fill with the
 * encoded value, and changing a fixture's layout changes many of them.
 */
#include "elf/link.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "elf/relocation.hpp"
#include "elf/tests/linker_fixture.hpp"
#include "support/log.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {
namespace {

using testing::error_of;
using testing::fixture;
using Externals = std::map<std::string, std::uint32_t, std::less<>>;

// The region starts 0x18 above the image base, so an address, an offset in the image and an offset
// from the base are three different numbers, and mixing them up fails a test.
LinkOptions runtime_options(Externals externals) {
  return LinkOptions{tile::memory_base, {{0x4C018, 0x80000}}, "start", {"complete"}, std::move(externals)};
}

// Only the sync context, the seed and the program vary. Tile 5 gets 5 * 8 = 40 for the sync
// context and 6 * 8 = 48 for the seed.
Externals tile_externals(std::uint32_t tile, std::uint32_t program) {
  return {{"tarnwick_static_worker_sync_context", tile * 8},
          {"tarnwick_static_worker_stack_base", 0x580E0},
          {"tarnwick_static_prng_seed", (tile + 1) * 8},
          {"tarnwick_static_program", program},
          {"tarnwick_static_completion", 0x58000}};
}

std::expected<LinkedImage, ElfError> link_one(const std::vector<std::byte>& object, const LinkOptions& options) {
  const std::span<const std::byte> objects[] = {object};
  return link(objects, options);
}

// Spells out the little-endian order byte by byte instead of calling store_le, so the expected
// bytes do not depend on the helper the encoder uses. It overwrites four bytes and needs offset +
// 4 to lie within the vector.
void put_word(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t word) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(word >> (8 * i));
}

TEST(Link, LinksTheRuntimeShape) {
  const auto object = fixture("runtime");
  const auto image = link_one(object, runtime_options(tile_externals(5, 0x4D000)));
  ASSERT_TRUE(image) << image.error().message();

  // .text at 0x4C018, .text.helper right after it, .rodata aligned to 8 after 4 padding bytes,
  // then .bss; .text.unused is not reached.
  std::vector<std::byte> expected(0x48, std::byte{0});
  // Offsets here count from 0x4C018. The helper ends at 0x4C018 + 0x2C = 0x4C044, which aligns up
  // to 0x4C048, offset 0x30. The padding at 0x2C and the 16 bytes of .bss from 0x38 keep the zeros
  // the vector started with, giving 0x48 bytes in all.
  for (std::size_t i = 0; i < 0x20; ++i) expected[i] = std::byte{0xAA};
  for (std::size_t i = 0x20; i < 0x2C; ++i) expected[i] = std::byte{0xBB};
  for (std::size_t i = 0; i < 8; ++i) expected[0x30 + i] = static_cast<std::byte>(i + 1);
  // A 20-bit field keeps the upper 12 bits of the 0xAA fill: 0xAAA00000 | 0x4D000.
  put_word(expected, 0, 0xAAA4D000);   // type 3, program 0x4D000
  // The field holds a word address, 0x4C038 / 4 = 0x1300E, under the fill bits that remain above
  // it.
  put_word(expected, 4, 0xAAA9300E);   // type 7, helper 0x4C038 / 4
  put_word(expected, 8, 0x4C054);      // type 4, counter + 4
  // The word offset is (0x4C028 - 0x4C000) / 4 = 0xA. This type's mask is 0x000F0FFF, so bits 15
  // to 12 lie between the two parts of the field and keep the fill's A.
  put_word(expected, 12, 0xAAA0A00A);  // type 9, (complete - base) / 4
  // Only the lower two bytes are written, and the upper half of the word keeps its fill.
  put_word(expected, 16, 0xAAAA0028);  // type 2, sync context of tile 5
  put_word(expected, 20, 48);          // type 4, seed of tile 5
  // The result is exactly the address of .rodata, so the 0xBB fill under the field was not taken
  // as an implicit addend.
  put_word(expected, 0x20, 0x4C048);   // type 4, .rodata (a REL record: no addend)
  EXPECT_EQ(image->bytes, expected);

  // The base is the one from the options, which base-relative relocations subtract. It is not the
  // address of the first image byte; that is segments[0].address.
  EXPECT_EQ(image->base, tile::memory_base);
  EXPECT_EQ(image->entry, 0x4C018u);
  // The four padding bytes split the image into two segments. The first is .text and the helper,
  // 0x20 + 0xC bytes; the second is .rodata and .bss, 8 + 0x10 bytes.
  ASSERT_EQ(image->segments.size(), 2u);
  EXPECT_EQ(image->segments[0].address, 0x4C018u);
  EXPECT_EQ(image->segments[0].offset, 0u);
  EXPECT_EQ(image->segments[0].size, 0x2Cu);
  EXPECT_EQ(image->segments[1].address, 0x4C048u);
  EXPECT_EQ(image->segments[1].offset, 0x30u);
  EXPECT_EQ(image->segments[1].size, 0x18u);

  // The symbol table merges the externals with the objects' own symbols, including an absolute
  // one, which has no place in the image.
  auto symbols = tile_externals(5, 0x4D000);
  symbols.insert(
      {{"abs_global", 0x1234}, {"complete", 0x4C028}, {"counter", 0x4C050}, {"helper", 0x4C038}, {"start", 0x4C018}});
  EXPECT_EQ(image->symbols, symbols);
}

TEST(Link, ExternalsChangeOnlyTheRelocatedBytes) {
  const auto object = fixture("runtime");
  const auto tile0 = link_one(object, runtime_options(tile_externals(0, 0x4D000)));
  const auto tile5 = link_one(object, runtime_options(tile_externals(5, 0x4E000)));
  ASSERT_TRUE(tile0 && tile5);
  ASSERT_EQ(tile0->bytes.size(), tile5->bytes.size());
  // Only differing bytes are listed, not whole fields. Program 0x4D000 against 0x4E000 changes
  // 0xD0 to 0xE0 in byte 1 alone, the sync context goes from 0 to 40 in byte 16, and the seed from
  // 8 to 48 in byte 20.
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < tile0->bytes.size(); ++i)
    if (tile0->bytes[i] != tile5->bytes[i]) differing.push_back(i);
  // Bits 19-0 of the word at 0 (program), the half word at 16 (sync), the word at 20 (seed).
  EXPECT_EQ(differing, (std::vector<std::size_t>{1, 16, 20}));
  EXPECT_EQ(tile0->entry, tile5->entry);
  ASSERT_EQ(tile0->segments.size(), tile5->segments.size());
  for (std::size_t i = 0; i < tile0->segments.size(); ++i) {
    EXPECT_EQ(tile0->segments[i].address, tile5->segments[i].address);
    EXPECT_EQ(tile0->segments[i].offset, tile5->segments[i].offset);
    EXPECT_EQ(tile0->segments[i].size, tile5->segments[i].size);
  }
  EXPECT_EQ(tile0->symbols.at("complete"), tile5->symbols.at("complete"));
}

TEST(Link, ExternalsReplaceTableValuesButNotOwnReferences) {
  const auto object = fixture("runtime");
  auto externals = tile_externals(0, 0x4D000);
  // 0x99999 is not a multiple of 4, so if the type 9 record resolved to this external instead of
  // the placed symbol, the link would fail as unrepresentable rather than produce a slightly
  // different word.
  externals["complete"] = 0x99999;
  externals["start"] = 0x4C100;
  const auto image = link_one(object, runtime_options(externals));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->symbols.at("complete"), 0x99999u);
  // The entry is looked up in the table after the externals have replaced its values, unlike the
  // object's own reference checked next.
  EXPECT_EQ(image->entry, 0x4C100u);
  EXPECT_EQ(load_le<std::uint32_t>(image->bytes.data() + 12), 0xAAA0A00Au);  // still the placed `complete`

  // An entry that the objects do not place can come from an external alone.
  const auto edge = fixture("edge");
  // The external is what makes this work: the same entry without it is the "entry not placed"
  // failure in ReportsEveryFailure.
  const auto from_external = link_one(edge, LinkOptions{tile::memory_base, {}, "hollow", {}, {{"hollow", 0x4C200}}});
  ASSERT_TRUE(from_external) << from_external.error().message();
  EXPECT_EQ(from_external->entry, 0x4C200u);
}

TEST(Link, ResolvesEachKindOfRelocationTarget) {
  // For the zero case, .text takes 0x20 bytes, so .bss starts at 0x4C020 and the symbol is at
  // 0x4C024; the addend 4 gives 0x4C028. That is one past the image's last byte, which is accepted
  // because the value is stored, not followed.
  const struct {
    const char* object;
    Externals externals;
    std::uint32_t word;
  } cases[] = {
      {"edge", {}, 0x4C000},                           // start, with no regions: at the image base
      {"edge -DSYMBOL=zero -DADDEND=4", {}, 0x4C028},  // zero-initialised symbol at .bss + 4, addend 4
      {"edge -DSYMBOL=abs_global", {}, 0x1234},        // absolute symbols use their value
      {"edge -DSYMBOL=abs_local", {}, 0x55},
      {"edge -DSYMBOL=ext", {{"ext", 0x777}}, 0x777},  // undefined, supplied by an external
  };
  for (const auto& c : cases) {
    const auto object = fixture(c.object);
    const auto image = link_one(object, LinkOptions{tile::memory_base, {}, "start", {}, c.externals});
    ASSERT_TRUE(image) << c.object << ": " << image.error().message();
    EXPECT_EQ(load_le<std::uint32_t>(image->bytes.data()), c.word) << c.object;
  }
  // The zero-initialised section is held as zeros and shares the segment of the code before it.
  const auto zero = fixture("edge -DSYMBOL=zero -DADDEND=4");
  const auto image = link_one(zero, LinkOptions{tile::memory_base, {}, "start", {}, {}});
  ASSERT_TRUE(image);
  // 0x20 bytes of code and 8 of .bss, with no padding between them, which is why one segment
  // covers both here and the runtime fixture needs two.
  EXPECT_EQ(image->bytes.size(), 0x28u);
  ASSERT_EQ(image->segments.size(), 1u);
  EXPECT_EQ(image->segments[0].size, 0x28u);
  // A relocation can resolve to abs_local, as the cases above show, yet the local symbol is not
  // exported in the image's table.
  EXPECT_EQ(image->symbols.count("abs_local"), 0u);
  EXPECT_EQ(image->symbols.count("note"), 0u);
}

// The bounds fixture's .text (8 bytes of 0xAA) at the image base, .text.next (8 bytes of 0xBB)
// right after it.
LinkOptions bounds_options() { return LinkOptions{tile::memory_base, {}, "start", {"next"}, {}}; }

// Section ends are inclusive for symbols and exclusive for field bytes: a label may have the end
// address itself, and a field may finish there. The matching failures, one step further, are the
// bounds cases in ReportsEveryFailure.
TEST(Link, FieldsAndLabelsMayReachTheirSectionsEnd) {
  const struct {
    const char* object;
    std::size_t at;
    std::vector<std::uint8_t> field;
  } cases[] = {
      {"bounds", 4, {0x08, 0xC0, 0x04, 0x00}},                   // type 4 ending at the end of .text: next
      {"bounds -DOFFSET=7 -DTYPE=1 -DSYMBOL=small", 7, {0x12}},  // type 1 in the last byte
      {"bounds -DSYMBOL=$d", 4, {0x10, 0xC0, 0x04, 0x00}},       // a label at the end of .text.next
  };
  for (const auto& c : cases) {
    const auto object = fixture(c.object);
    const auto image = link_one(object, bounds_options());
    ASSERT_TRUE(image) << c.object << ": " << image.error().message();
    // The resize fills just the eight new bytes with 0xBB. Comparing the whole image then proves
    // that a field at the end of .text left .text.next alone.
    std::vector<std::byte> expected(8, std::byte{0xAA});
    expected.resize(16, std::byte{0xBB});
    for (std::size_t i = 0; i < c.field.size(); ++i) expected[c.at + i] = std::byte{c.field[i]};
    EXPECT_EQ(image->bytes, expected) << c.object;
    EXPECT_EQ(image->symbols.at("end"), 0x4C008u) << c.object;
  }
}

// Comparing the full text also settles which check wins when an input breaks several rules. The
// order fixture, for example, must report its duplicate symbol before the symbol that lies beyond
// its section.
TEST(Link, ReportsEveryFailure) {
  // With this region start is at 0x4C018, or 311320, so the addend -311321 of the negative case
  // gives exactly -1.
  const LinkOptions plain{tile::memory_base, {{0x4C018, 0x80000}}, "start", {}, {}};
  const LinkOptions beside_next = bounds_options();
  // The "missing retained symbol" text means no usable definition was found for a root, while
  // "missing entry symbol" means the entry is defined but got no address. In the address space
  // case, 0xFFFFFFC0 + 0x80 exceeds 32 bits, and the symbol must still be reported rather than
  // wrap to a low address. A one-byte field at offset 8 of the 8-byte .text reports value 0x12 as
  // unrepresentable although it fits a byte, because the encoder's byte case has one fault for
  // both conditions.
  const struct {
    const char* name;
    std::vector<const char*> objects;
    LinkOptions options;
    const char* message;
  } cases[] = {
      {"no objects", {}, plain, "link error: missing retained symbol start"},
      {"entry only defined locally",
       {"pair -DBIND=STB_LOCAL"},
       LinkOptions{tile::memory_base, {}, "f", {}, {}},
       "link error: missing retained symbol f"},
      {"local names repeated across objects",
       {"pair -DCALL=twin", "pair -DNAME=h -DCALLEE=k -DCALL=twin"},
       LinkOptions{tile::memory_base, {}, "f", {"h"}, {}},
       "link error: duplicate symbol twin"},
      {"symbol in a non-loadable section",
       {"edge -DSYMBOL=note"},
       plain,
       "link error: symbol refers to discarded section"},
      {"symbol in a zero-size section",
       {"edge -DSYMBOL=hollow"},
       plain,
       "link error: symbol refers to discarded section"},
      {"common symbol", {"edge -DSYMBOL=shared"}, plain, "link error: relocation symbol has no section"},
      {"extended index without its table",
       {"edge -DSYMBOL=wide"},
       plain,
       "link error: relocation symbol has no section"},
      {"undefined symbol", {"edge -DSYMBOL=ext"}, plain, "link error: undefined symbol ext"},
      {"record without a symbol", {"edge -DSYMBOL=0"}, plain, "link error: unsupported relocation target Absolute"},
      {"negative value", {"edge -DADDEND=-311321"}, plain, "link error: negative relocation value"},
      {"unknown type", {"edge -DTYPE=12"}, plain, "link error: unknown Colossus relocation 12"},
      {"field past the image", {"edge -DOFFSET=0x26"}, plain, "link error: relocation outside section"},
      {"entry not placed",
       {"edge"},
       LinkOptions{tile::memory_base, {}, "hollow", {}, {}},
       "link error: missing entry symbol hollow"},
      {"symbol beyond its section and the address space",
       {"edge -DLATE=0x80"},
       LinkOptions{tile::memory_base, {{0xFFFFFFC0, 0xFFFFFFFF}}, "start", {}, {}},
       "link error: symbol late lies outside its section"},
      {"repeat before a symbol beyond its section",
       {"order"},
       LinkOptions{tile::memory_base, {{0x4C018, 0x80000}}, "start", {}, {}},
       "link error: duplicate symbol d"},
      {"field straddling into the next section",
       {"bounds -DOFFSET=6"},
       beside_next,
       "link error: relocation outside section"},
      {"word read straddling into the next section",
       {"bounds -DOFFSET=6 -DTYPE=3"},
       beside_next,
       "link error: relocation outside section"},
      {"byte at the section's end",
       {"bounds -DOFFSET=8 -DTYPE=1 -DSYMBOL=small"},
       beside_next,
       "link error: unrepresentable relocation type 1 value 0x12"},
      {"table symbol one byte beyond its section",
       {"bounds -DEND=9"},
       beside_next,
       "link error: symbol end lies outside its section"},
      {"relocation symbol one byte beyond its section",
       {"bounds -DSYMBOL=$d -DMAPPING=9"},
       beside_next,
       "link error: symbol $d lies outside its section"},
      {"no room",
       {"edge"},
       LinkOptions{tile::memory_base, {{0x1000, 0x1010}}, "start", {}, {}},
       "link error: retained section .text (32 bytes, alignment 4) cannot fit executable regions [(4096, 4112)] (16 "
       "bytes total, 0 image bytes already placed)"},
      {"symbol index beyond the table",
       {"pair -DCALL=42"},
       LinkOptions{tile::memory_base, {}, "f", {}, {}},
       "object error: symbol index 42 is out of range (4 symbols)"},
      {"unreadable name of an undefined symbol",
       {"names"},
       LinkOptions{tile::memory_base, {}, "ok", {}, {}},
       "object error: symbol 5: name at offset 4 cannot be read"},
      {"64-bit object", {"header -DCLASS=ELFCLASS64"}, plain, "object error: file is not ELF32"},
      {"big-endian object", {"header -DDATA=ELFDATA2MSB"}, plain, "object error: file is not little-endian"},
      {"other compression",
       {"compressed -DCONTENT=0200000010000000040000000000"},
       plain,
       "object error: section 1: unsupported compression type 2"},
      {"corrupt compressed stream",
       {"compressed -DCONTENT=010000002000000004000000deadbeefdeadbeef"},
       plain,
       "object error: section 1: compressed contents are corrupt"},
      {"inflated size differs",
       {"compressed -DCONTENT=01000000100000000400000078da535242050012200221"},
       plain,
       "link error: section data size mismatch"},
      {"inflated size beyond any zlib ratio",
       {"compressed -DCONTENT=01000000FFFFFFF0040000007801"},
       plain,
       "object error: section 1: decompressed size 4043309055 is implausible for 2 bytes"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::byte>> files;
    for (const char* name : c.objects) files.push_back(fixture(name));
    // These spans only view the bytes, so files must stay alive and unchanged until link returns.
    const std::vector<std::span<const std::byte>> objects(files.begin(), files.end());
    EXPECT_EQ(error_of(link(objects, c.options)), c.message) << c.name;
  }
  // Too short and without the magic as well: the length is checked first.
  const std::vector<std::byte> junk(3, std::byte{0x7F});
  EXPECT_EQ(error_of(link_one(junk, plain)), "object error: file of 3 bytes is too short for an ELF32 header");
  // 64 bytes are enough for the 52-byte header, so this input gets past the length check and fails
  // on the magic.
  const std::vector<std::byte> zeros(64, std::byte{0});
  EXPECT_EQ(error_of(link_one(zeros, plain)), "object error: file does not start with the ELF magic");
}

// The image must hold the inflated contents, 24 + 8 = 32 bytes, not the compressed stream stored
// in the object.
TEST(Link, InflatesCompressedSections) {
  const auto object = fixture("compressed");
  const auto image = link_one(object, LinkOptions{tile::memory_base, {}, "start", {}, {}});
  ASSERT_TRUE(image) << image.error().message();
  std::vector<std::byte> expected(24, std::byte{0x11});
  for (unsigned tail : {0xa5u, 0x4du, 0xcau, 0x18u, 0x25u, 0x30u, 0xbbu, 0x1du}) expected.push_back(std::byte(tail));
  EXPECT_EQ(image->bytes, expected);
}

TEST(Link, EmitsItsStageEvents) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
  // The sink is shared state outside this test, so the previous one is kept for restoring. The
  // lambda copies message, names and values into owned strings, because the events are compared
  // after link has returned.
  const auto previous = set_log_sink([&](LogLevel level, std::string_view message, std::span<const LogField> fields) {
    EXPECT_EQ(level, LogLevel::Debug);
    auto& event = events.emplace_back(std::string(message), std::vector<std::pair<std::string, std::string>>{});
    for (const auto& field : fields) event.second.emplace_back(std::string(field.name), field.value);
  });
  const auto object = fixture("runtime");
  // The stack base and completion externals are left out, and the link still succeeds because no
  // kept relocation needs them. The table then has 3 externals and 5 symbols from the object, the
  // 8 in the last event.
  const auto image = link_one(object, runtime_options({{"tarnwick_static_program", 0x4D000},
                                                       {"tarnwick_static_worker_sync_context", 0},
                                                       {"tarnwick_static_prng_seed", 8}}));
  // Restored before the assertion, which leaves the test on failure: the sink would otherwise
  // outlive the events vector it refers to.
  set_log_sink(previous);
  ASSERT_TRUE(image) << image.error().message();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Vector equality makes the order of stages and of their fields part of the test. Region bounds
  // are logged in decimal, 0x4C018 as 311320, but addresses in hex. The four sections are .text,
  // .text.helper, .rodata and .bss, and 72 bytes is the 0x48 of LinksTheRuntimeShape.
  const std::vector<std::pair<std::string, Fields>> expected = {
      {"linking tile image",
       {{"objects", "1"}, {"relocation_base", "0x4c000"}, {"regions", "[(311320, 524288)]"}, {"entry", "start"}}},
      {"retained reachable sections", {{"sections", "4"}}},
      {"resolved linked symbols",
       {{"symbols",
         "[(abs_global, 0x1234), (complete, 0x4c028), (counter, 0x4c050), (helper, 0x4c038), (start, 0x4c018), "
         "(tarnwick_static_prng_seed, 0x8), (tarnwick_static_program, 0x4d000), "
         "(tarnwick_static_worker_sync_context, 0x0)]"}}},
      {"tile image linked", {{"bytes", "72"}, {"symbols", "8"}, {"entry", "0x4c018"}}},
  };
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace brelvane
