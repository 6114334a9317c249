/*
 * Pins the little-endian byte layout that the linker reads and writes, first for plain integers
 * and then for a whole RELA record, at offsets that are not aligned.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "elf/format/elf32.hpp"

namespace brelvane {
namespace {

std::vector<std::byte> bytes_of(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(LittleEndian, LoadsAndStoresAtAnyOffsetLeastSignificantByteFirst) {
  std::vector<std::byte> bytes(9, std::byte{0xEE});
  // The two stores cover bytes 1 to 6, so the 0xEE at 0, 7 and 8 shows that neither wrote outside
  // its width.
  store_le<std::uint32_t>(bytes.data() + 1, 0x11223344);
  store_le<std::uint16_t>(bytes.data() + 5, 0xA1B2);
  EXPECT_EQ(bytes, bytes_of({0xEE, 0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1, 0xEE, 0xEE}));
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + 3), 0xA1B21122u);
  EXPECT_EQ(load_le<std::int32_t>(bytes.data() + 5), std::int32_t{-0x11115E4E});  // 0xEEEEA1B2
}

TEST(ElfRecords, ReadAndWriteFileBytesAtAnyOffset) {
  // A RELA record at an odd offset: r_offset 0x10, symbol 5, type 9, addend -4.
  const auto file = bytes_of({0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0, 0x09, 0x05, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF});
  const auto record = elf::read_record<elf::Rela>(file, 3);
  EXPECT_EQ(record.r_offset, 0x10u);
  // The stored r_info is 0x509: the type is the low byte and the symbol index the bits above it.
  EXPECT_EQ(elf::relocation_symbol(record.r_info), 5u);
  EXPECT_EQ(elf::relocation_type(record.r_info), 9u);
  EXPECT_EQ(record.r_addend, -4);

  // Keeping the three filler bytes makes append_record start at offset 3 too.
  std::vector<std::byte> written(file.begin(), file.begin() + 3);
  elf::Rela copy;
  copy.r_offset = 0x10;
  copy.r_info = elf::relocation_info(5, std::to_underlying(elf::RelocationType::SplitBaseWordOffset));
  copy.r_addend = -4;
  elf::append_record(written, copy);
  EXPECT_EQ(written, file);
}

}  // namespace
}  // namespace brelvane
