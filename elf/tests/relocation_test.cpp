#include "elf/relocation.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "elf/tests/linker_fixture.hpp"

namespace brelvane {
namespace {

using testing::error_of;

constexpr std::uint32_t base = 0x4C000;

std::vector<std::byte> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::byte>(size, std::byte{value});
}

std::uint32_t word_at(const std::vector<std::byte>& image, std::size_t offset) { return *read_u32(image, offset); }

TEST(ReadWrite, CheckTheWholeRange) {
  auto image = filled(8, 0xAB);
  EXPECT_EQ(read_u32(image, 4), 0xABABABABu);
  EXPECT_EQ(error_of(read_u32(image, 5)), "link error: relocation outside section");
  EXPECT_EQ(error_of(read_u32(image, SIZE_MAX - 1)), "link error: relocation outside section");

  const std::array<std::byte, 2> two{std::byte{1}, std::byte{2}};
  EXPECT_TRUE(write(image, 8, std::span<const std::byte>{}));
  EXPECT_EQ(error_of(write(image, 9, std::span<const std::byte>{})), "link error: relocation outside section");
  EXPECT_EQ(error_of(write(image, 7, two)), "link error: relocation outside section");
  EXPECT_EQ(error_of(write(image, SIZE_MAX, two)), "link error: relocation outside section");
  EXPECT_EQ(image, filled(8, 0xAB));
  ASSERT_TRUE(write(image, 6, two));
  EXPECT_EQ(word_at(image, 4), 0x0201ABABu);
}

// Every relocation type: what it makes of a word 0xAAAAAAAA at offset 4 of a 12-byte image,
// or the message it fails with (and then the image is unchanged).
TEST(ApplyRelocation, EncodesEachTypeWithinItsRange) {
  const struct {
    std::uint32_t type;
    std::uint64_t value;
    std::uint32_t word;      // expected word at offset 4 on success
    std::uint32_t next = 0xAAAAAAAA;  // expected word at offset 8
    const char* message = nullptr;
  } cases[] = {
      {0, 0xFFFFFFFFFF, 0xAAAAAAAA},
      {1, 0xFF, 0xAAAAAAFF},
      {1, 0x100, 0, 0, "link error: unrepresentable relocation type 1 value 0x100"},
      {2, 0xFFFF, 0xAAAAFFFF},
      {2, 0x10000, 0, 0, "link error: unrepresentable relocation type 2 value 0x10000"},
      {3, 0x12345, 0xAAA12345},
      {3, 0xFFFFF, 0xAAAFFFFF},
      {3, 0x100000, 0, 0, "link error: unrepresentable relocation type 3 value 0x100000"},
      {4, 0xFFFFFFFF, 0xFFFFFFFF},
      {4, 0x100000000, 0, 0, "link error: unrepresentable relocation type 4 value 0x100000000"},
      {5, 0x1122334455667788, 0x55667788, 0x11223344},
      {6, base + 0x3FFFC, 0xAAAAFFFF},
      {6, base, 0xAAAA0000},
      {6, base - 4, 0, 0, "link error: unrepresentable relocation type 6 value 0x4bffc"},
      {6, base + 0x40000, 0, 0, "link error: unrepresentable relocation type 6 value 0x10000"},
      {6, base + 2, 0, 0, "link error: unrepresentable relocation type 6 value 0x2"},
      {7, 0x4C100, 0xAAA93040},
      {7, 0xFFFFC, 0xAAABFFFF},
      {7, 0x100000, 0, 0, "link error: unrepresentable relocation type 7 value 0x40000"},
      {7, 0x6, 0, 0, "link error: unrepresentable relocation type 7 value 0x6"},
      {8, 0x1FFFFC, 0xAAAFFFFF},
      {8, 0x200000, 0, 0, "link error: unrepresentable relocation type 8 value 0x80000"},
      {9, base + 0x12344, 0xAAA4A8D1},
      {9, base + 0x3FFFC, 0xAAAFAFFF},
      {9, base + 0x40000, 0, 0, "link error: unrepresentable relocation type 9 value 0x10000"},
      {9, base - 4, 0, 0, "link error: unrepresentable relocation type 9 value 0x4bffc"},
      {9, base + 2, 0, 0, "link error: unrepresentable relocation type 9 value 0x4c002"},
      {10, 0, 0, 0, "link error: unknown Colossus relocation 10"},
      {13, 0, 0, 0, "link error: unknown Colossus relocation 13"},
      {14, 8, 0xAAAA0001},
      {14, 0x7FFF8, 0xAAAAFFFF},
      {14, 12, 0, 0, "link error: unrepresentable relocation type 14 value 0xc"},
      {14, 0x80000, 0, 0, "link error: unrepresentable relocation type 14 value 0x10000"},
      {15, 0xFFFF0, 0xAAAAFFFF},
      {15, 8, 0, 0, "link error: unrepresentable relocation type 15 value 0x8"},
      {16, 0x1FFFE0, 0xAAAAFFFF},
      {16, 0x200000, 0, 0, "link error: unrepresentable relocation type 16 value 0x10000"},
      {17, 0x1FFFFF, 0xAABFFFFF},
      {17, 0x200000, 0, 0, "link error: unrepresentable relocation type 17 value 0x200000"},
      {18, 0, 0, 0, "link error: unknown Colossus relocation 18"},
  };
  for (const auto& c : cases) {
    auto image = filled(12, 0xAA);
    const auto result = apply_relocation(image, 4, c.type, c.value, base);
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(result), c.message) << "type " << c.type << " value " << c.value;
      EXPECT_EQ(image, filled(12, 0xAA)) << "type " << c.type;
      continue;
    }
    ASSERT_TRUE(result) << "type " << c.type << ": " << result.error().message();
    EXPECT_EQ(word_at(image, 0), 0xAAAAAAAAu) << "type " << c.type;
    EXPECT_EQ(word_at(image, 4), c.word) << "type " << c.type << " value " << c.value;
    EXPECT_EQ(word_at(image, 8), c.next) << "type " << c.type;
  }
}

TEST(ApplyRelocation, ChecksPositionsAgainstTheImage) {
  auto image = filled(8, 0xAA);
  // Type 0 never looks at the image; type 1 reports a bad position as a bad value.
  EXPECT_TRUE(apply_relocation(image, SIZE_MAX, 0, 0, base));
  EXPECT_EQ(error_of(apply_relocation(image, 8, 1, 0x12, base)),
            "link error: unrepresentable relocation type 1 value 0x12");
  // Values that fit, so that only the position can fail.
  const struct {
    std::uint32_t type;
    std::size_t offset;
    std::uint64_t value;
  } outside[] = {{2, 7, 0x10},   {3, 5, base}, {4, 5, base}, {5, 1, base},  {6, 7, base},
                 {7, 6, base},   {8, 8, base}, {9, 5, base}, {14, 7, 0x10}, {17, 5, base},
                 {4, SIZE_MAX - 2, base}};
  for (const auto& c : outside) {
    EXPECT_EQ(error_of(apply_relocation(image, c.offset, c.type, c.value, base)),
              "link error: relocation outside section")
        << "type " << c.type << " offset " << c.offset;
    EXPECT_EQ(image, filled(8, 0xAA));
  }
}

TEST(ApplyRelocation, SplitWordOffsetRoundsAnUnalignedBaseDown) {
  auto image = filled(4, 0);
  ASSERT_TRUE(apply_relocation(image, 0, 9, 0x1008, 0x1002));
  EXPECT_EQ(word_at(image, 0), 1u);  // (0x1008 - 0x1002) / 4
}

}  // namespace
}  // namespace brelvane
