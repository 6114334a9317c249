/*
 * Checks how a relocation value is encoded into the bytes of an image, and how values and
 * positions that do not fit are refused. The FieldShape tests call the encoder directly, comparing
 * it with the table of masks and widths and showing that its outcome does not depend on the bytes
 * already there. The ApplyRelocation tests go through a small wrapper that turns a fault into its
 * message, so they check exact words and exact error texts. The table tests share one image base,
 * which the types that store a distance subtract from the value.
 */
#include "elf/relocation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "elf/tests/linker_fixture.hpp"

namespace brelvane {
namespace {

using elf::RelocationType;
using testing::error_of;

// The expected messages below contain numbers worked out from this base, such as 0x4bffc for base
// - 4, so they have to change with it. It is a multiple of 4, which lets base itself serve as a
// valid word address.
constexpr std::uint32_t base = 0x4C000;

std::vector<std::byte> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::byte>(size, std::byte{value});
}

// Does no bounds check of its own: four bytes must remain from the offset to the end of the image.
std::uint32_t word_at(const std::vector<std::byte>& image, std::size_t offset) {
  return load_le<std::uint32_t>(image.data() + offset);
}

// One relocation as the link applies it: encoded, or failed with the message of its fault.
std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                               std::uint64_t value, std::uint32_t image_base) {
  // A fault tests true when encoding failed. It holds only a kind and a value, so the relocation
  // type is passed again to build the message.
  if (const auto fault = encode_relocation(image, offset, relocation, value, image_base))
    return std::unexpected(relocation_error(relocation, fault));
  return {};
}

// The table of field shapes against the encoder: every type, with values it accepts, encoded
// into several backgrounds, replaces exactly the bits of its mask in its width's bytes and
// writes the same bits whatever they replace; the bytes after the field stay as they were.
TEST(FieldShape, MaskIsWhatTheEncoderWritesOnEveryBackground) {
  using enum RelocationType;
  // The last value of each row, apart from None, is the largest that the type accepts, so it fills
  // the field with ones. For example, 0x1FFFFC / 4 = 0x7FFFF sets all 19 bits of WordAddress19,
  // and 0x7FFF8 / 8 = 0xFFFF fills the half word of HalfDiv8.
  const struct {
    RelocationType type;
    std::uint64_t values[3];
  } cases[] = {
      {None, {0, 1, 0xFFFFFFFF}},
      {Byte, {0, 0x5A, 0xFF}},
      {Half, {0, 0x1234, 0xFFFF}},
      {Immediate20, {0, 0x12345, 0xFFFFF}},
      {Word, {0, 0x12345678, 0xFFFFFFFF}},
      {Quad, {0, 0x1122334455667788, ~std::uint64_t{0}}},
      {BaseWordOffset, {base, base + 0x1234 * 4, base + 0x3FFFC}},
      {WordAddress18, {0, 0x12344, 0xFFFFC}},
      {WordAddress19, {0, 0x12344, 0x1FFFFC}},
      {SplitBaseWordOffset, {base, base + 0x1234 * 4, base + 0x3FFFC}},
      {HalfDiv8, {0, 0x1238, 0x7FFF8}},
      {HalfDiv16, {0, 0x1230, 0xFFFF0}},
      {HalfDiv32, {0, 0x1220, 0x1FFFE0}},
      {Immediate21, {0, 0x12345, 0x1FFFFF}},
  };
  // All ones shows up a mask bit that the encoder fails to clear, and all zeros one that it fails
  // to set. The mixed patterns catch bits that are moved or combined with the old ones.
  const std::uint64_t backgrounds[] = {0, ~std::uint64_t{0}, 0xA5A5A5A5A5A5A5A5, 0x5A5A5A5A5A5A5A5A,
                                       0x0123456789ABCDEF};
  for (const auto& c : cases) {
    const auto type = static_cast<std::uint32_t>(c.type);
    const FieldShape shape = field_shape(type);
    // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. For width 2 the
    // result is (1 << 16) - 1 = 0xFFFF.
    const std::uint64_t width_bits = shape.width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * shape.width)) - 1;
    EXPECT_EQ(shape.mask & ~width_bits, 0u) << type;
    for (const std::uint64_t value : c.values) {
      // Starting from zeros, every bit found set afterwards was written by the encoder. The array
      // is wider than any field, so the 64-bit load below stays inside it.
      std::array<std::byte, 16> zero{};
      ASSERT_FALSE(encode_relocation(zero, 0, type, value, base)) << type << " " << value;
      const std::uint64_t bits = load_le<std::uint64_t>(zero.data());
      EXPECT_EQ(bits & ~shape.mask, 0u) << type << " writes outside its mask";
      for (const std::uint64_t background : backgrounds) {
        // The first eight bytes hold the field, at most a Quad, and the second eight only reveal
        // writes beyond it. Both halves are stored before use, as the array starts uninitialised.
        std::array<std::byte, 16> image;
        store_le(image.data(), background);
        store_le(image.data() + 8, background);
        ASSERT_FALSE(encode_relocation(image, 0, type, value, base));
        // Outside the mask the background must survive. Inside it the bits must equal those
        // written over zeros, including the ones that have to be cleared.
        EXPECT_EQ(load_le<std::uint64_t>(image.data()), (background & ~shape.mask) | bits)
            << type << " value " << value << " background " << background;
        EXPECT_EQ(load_le<std::uint64_t>(image.data() + 8), background) << type;
      }
    }
  }
}

// Whether a field fails, and how, depends on its type, its value and where it lies, never on the
// bytes it would replace: every type (the unknown ones too), with values around each range's
// edges, fails or succeeds alike on several backgrounds and on bytes exactly as wide as the field.
TEST(FieldShape, FailsAlikeOnEveryBackground) {
  const std::uint64_t values[] = {0,
                                  1,
                                  2,
                                  4,
                                  8,
                                  0xFF,
                                  0x100,
                                  0xFFFF,
                                  0x10000,
                                  0xFFFFF,
                                  0x100000,
                                  base - 4,
                                  base,
                                  base + 2,
                                  base + 0x3FFFC,
                                  base + 0x40000,
                                  0xFFFFFFFF,
                                  0x100000000,
                                  ~std::uint64_t{0}};
  const std::uint8_t backgrounds[] = {0x00, 0xFF, 0xA5};
  // Runs past the last known type, 17, and through the gaps in the numbering, so that unknown
  // types are covered too.
  for (std::uint32_t type = 0; type <= 20; ++type) {
    const std::uint32_t width = field_width(type);
    for (const std::uint64_t value : values) {
      std::vector<std::byte> exact(width);
      // The reference outcome comes from a zeroed buffer that ends exactly where the field ends.
      // Every other run must give the same kind of fault and the same reported value.
      const RelocationFault reference = encode_relocation(exact, 0, type, value, base);
      for (const std::uint8_t background : backgrounds) {
        // With 16 bytes there is room behind the field, and with the exact width there is none.
        // Equal outcomes show that the encoder asks for no more bytes than field_width states.
        for (const std::size_t size : {std::size_t{16}, std::size_t{width}}) {
          std::vector<std::byte> image = filled(size, background);
          const RelocationFault fault = encode_relocation(image, 0, type, value, base);
          EXPECT_EQ(fault.kind, reference.kind) << type << " " << value << " " << int{background};
          EXPECT_EQ(fault.value, reference.value) << type << " " << value << " " << int{background};
        }
      }
    }
  }
}

// Every relocation type: what it makes of a word 0xAAAAAAAA at offset 4 of a 12-byte image,
// or the message it fails with (and then the image is unchanged).
TEST(ApplyRelocation, EncodesEachTypeWithinItsRange) {
  using enum RelocationType;
  // Two rows traced: WordAddress18 stores 0x4C100 / 4 = 0x13040 in the low 18 bits and keeps the
  // upper 14, giving 0xAAA93040. SplitBaseWordOffset turns 0x12344 into 0x48D1, puts 0x8D1 in bits
  // 0 to 11 and 4 in bits 16 to 19, and leaves the A in bits 12 to 15, giving 0xAAA4A8D1.
  const struct {
    RelocationType type;
    std::uint64_t value;
    std::uint32_t word;               // expected word at offset 4 on success
    // The default says that the following word is untouched. Only Quad overrides it on success,
    // since its upper half lands there in little-endian order.
    std::uint32_t next = 0xAAAAAAAA;  // expected word at offset 8
    // The value in a message is not always the one passed in. When a scaled field overflows it is
    // the scaled number, so base + 0x40000 is reported as 0x10000, while an address below the base
    // is reported as it came. For base + 2, BaseWordOffset reports the distance 0x2 but
    // SplitBaseWordOffset the whole address 0x4c002.
    const char* message = nullptr;
  } cases[] = {
      {None, 0xFFFFFFFFFF, 0xAAAAAAAA},
      {Byte, 0xFF, 0xAAAAAAFF},
      {Byte, 0x100, 0, 0, "link error: unrepresentable relocation type 1 value 0x100"},
      {Half, 0xFFFF, 0xAAAAFFFF},
      {Half, 0x10000, 0, 0, "link error: unrepresentable relocation type 2 value 0x10000"},
      {Immediate20, 0x12345, 0xAAA12345},
      {Immediate20, 0xFFFFF, 0xAAAFFFFF},
      {Immediate20, 0x100000, 0, 0, "link error: unrepresentable relocation type 3 value 0x100000"},
      {Word, 0xFFFFFFFF, 0xFFFFFFFF},
      {Word, 0x100000000, 0, 0, "link error: unrepresentable relocation type 4 value 0x100000000"},
      {Quad, 0x1122334455667788, 0x55667788, 0x11223344},
      {BaseWordOffset, base + 0x3FFFC, 0xAAAAFFFF},
      {BaseWordOffset, base, 0xAAAA0000},
      {BaseWordOffset, base - 4, 0, 0, "link error: unrepresentable relocation type 6 value 0x4bffc"},
      {BaseWordOffset, base + 0x40000, 0, 0, "link error: unrepresentable relocation type 6 value 0x10000"},
      {BaseWordOffset, base + 2, 0, 0, "link error: unrepresentable relocation type 6 value 0x2"},
      {WordAddress18, 0x4C100, 0xAAA93040},
      {WordAddress18, 0xFFFFC, 0xAAABFFFF},
      {WordAddress18, 0x100000, 0, 0, "link error: unrepresentable relocation type 7 value 0x40000"},
      {WordAddress18, 0x6, 0, 0, "link error: unrepresentable relocation type 7 value 0x6"},
      {WordAddress19, 0x1FFFFC, 0xAAAFFFFF},
      {WordAddress19, 0x200000, 0, 0, "link error: unrepresentable relocation type 8 value 0x80000"},
      {SplitBaseWordOffset, base + 0x12344, 0xAAA4A8D1},
      {SplitBaseWordOffset, base + 0x3FFFC, 0xAAAFAFFF},
      {SplitBaseWordOffset, base + 0x40000, 0, 0, "link error: unrepresentable relocation type 9 value 0x10000"},
      {SplitBaseWordOffset, base - 4, 0, 0, "link error: unrepresentable relocation type 9 value 0x4bffc"},
      {SplitBaseWordOffset, base + 2, 0, 0, "link error: unrepresentable relocation type 9 value 0x4c002"},
      {RelocationType{10}, 0, 0, 0, "link error: unknown Colossus relocation 10"},
      {RelocationType{13}, 0, 0, 0, "link error: unknown Colossus relocation 13"},
      {HalfDiv8, 8, 0xAAAA0001},
      {HalfDiv8, 0x7FFF8, 0xAAAAFFFF},
      {HalfDiv8, 12, 0, 0, "link error: unrepresentable relocation type 14 value 0xc"},
      {HalfDiv8, 0x80000, 0, 0, "link error: unrepresentable relocation type 14 value 0x10000"},
      {HalfDiv16, 0xFFFF0, 0xAAAAFFFF},
      {HalfDiv16, 8, 0, 0, "link error: unrepresentable relocation type 15 value 0x8"},
      {HalfDiv32, 0x1FFFE0, 0xAAAAFFFF},
      {HalfDiv32, 0x200000, 0, 0, "link error: unrepresentable relocation type 16 value 0x10000"},
      {Immediate21, 0x1FFFFF, 0xAABFFFFF},
      {Immediate21, 0x200000, 0, 0, "link error: unrepresentable relocation type 17 value 0x200000"},
      {RelocationType{18}, 0, 0, 0, "link error: unknown Colossus relocation 18"},
  };
  for (const auto& c : cases) {
    // Twelve bytes give one word before the field, the word at offset 4, and one more that serves
    // as the upper half of a Quad or as a guard. Each case starts from a new image, so none sees
    // what an earlier one wrote.
    auto image = filled(12, 0xAA);
    const auto result = apply_relocation(image, 4, std::to_underlying(c.type), c.value, base);
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(result), c.message) << "type " << std::to_underlying(c.type) << " value " << c.value;
      // A refused value must leave no partial write behind.
      EXPECT_EQ(image, filled(12, 0xAA)) << "type " << std::to_underlying(c.type);
      continue;
    }
    ASSERT_TRUE(result) << "type " << std::to_underlying(c.type) << ": " << result.error().message();
    EXPECT_EQ(word_at(image, 0), 0xAAAAAAAAu) << "type " << std::to_underlying(c.type);
    EXPECT_EQ(word_at(image, 4), c.word) << "type " << std::to_underlying(c.type) << " value " << c.value;
    EXPECT_EQ(word_at(image, 8), c.next) << "type " << std::to_underlying(c.type);
  }
}

TEST(ApplyRelocation, ChecksPositionsAgainstTheImage) {
  using enum RelocationType;
  // Shared by all the checks below. That works because none of them may change it: None writes
  // nothing and the others fail.
  auto image = filled(8, 0xAA);
  // None never looks at the image; Byte reports a bad position as a bad value.
  EXPECT_TRUE(apply_relocation(image, SIZE_MAX, std::to_underlying(None), 0, base));
  EXPECT_EQ(error_of(apply_relocation(image, 8, std::to_underlying(Byte), 0x12, base)),
            "link error: unrepresentable relocation type 1 value 0x12");
  // Values that fit, so that only the position can fail.
  const struct {
    RelocationType type;
    std::size_t offset;
    std::uint64_t value;
  } outside[] = {{Half, 7, 0x10},          {Immediate20, 5, base},         {Word, 5, base},
                 {Quad, 1, base},          {BaseWordOffset, 7, base},      {WordAddress18, 6, base},
                 {WordAddress19, 8, base}, {SplitBaseWordOffset, 5, base}, {HalfDiv8, 7, 0x10},
                 {Immediate21, 5, base},   {Word, SIZE_MAX - 2, base}};
  // Each offset leaves fewer bytes than the field needs, such as a Half at 7 or a four-byte field
  // at 5 in an image of 8. With SIZE_MAX - 2, adding the width of 4 would wrap round to 1, so a
  // check written as offset + width <= size would let it through.
  for (const auto& c : outside) {
    EXPECT_EQ(error_of(apply_relocation(image, c.offset, std::to_underlying(c.type), c.value, base)),
              "link error: relocation outside section")
        << "type " << std::to_underlying(c.type) << " offset " << c.offset;
    // Compared after every case, so a write outside the rules is pinned to the case that made it.
    EXPECT_EQ(image, filled(8, 0xAA));
  }
}

// The address must be a multiple of 4, as the base + 2 row above shows, but the base need not be.
// The distance of 6 bytes is divided by 4 and the remainder dropped, which gives 1; measured from
// 0x1000 it would be 2.
TEST(ApplyRelocation, SplitWordOffsetRoundsAnUnalignedBaseDown) {
  auto image = filled(4, 0);
  ASSERT_TRUE(apply_relocation(image, 0, std::to_underlying(RelocationType::SplitBaseWordOffset), 0x1008, 0x1002));
  EXPECT_EQ(word_at(image, 0), 1u);  // (0x1008 - 0x1002) / 4
}

}  // namespace
}  // namespace brelvane
