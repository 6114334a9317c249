/*
 * Checks how a parsed ELF object answers lookups of its sections and symbols, in and out of range,
 * and how a section's type and flags alone decide its kind.
 */
#include "elf/object.hpp"

#include <gtest/gtest.h>

#include "elf/tests/linker_fixture.hpp"

namespace brelvane {
namespace {

using testing::fixture;

TEST(ObjectFile, ReadsExtendedCountsAndSectionIndices) {
  const auto bytes = fixture("xindex");
  const auto object = ObjectFile::parse(bytes);
  ASSERT_TRUE(object) << object.error().message();
  ASSERT_EQ(object->section_count(), 6u);
  EXPECT_EQ(object->section_name(object->sections()[4]), ".shstrtab");

  const auto wide = object->symbol(1);
  const auto nowhere = object->symbol(2);
  const auto unknown = object->symbol(3);
  ASSERT_TRUE(wide && nowhere && unknown);
  EXPECT_EQ(wide->place, SymbolPlace::Section);
  EXPECT_EQ(wide->section_index(), 1u);
  EXPECT_EQ(nowhere->place, SymbolPlace::None);
  EXPECT_EQ(unknown->place, SymbolPlace::Unknown);
  // An extended index counts as an ordinary one for the definition rule.
  EXPECT_TRUE(unknown->definition);
  // Valid indices run from 0 to 3 for symbols and 0 to 5 for sections, so each message comes from
  // the first index past the end.
  EXPECT_EQ(object->symbol(4).error().message(), "symbol index 4 is out of range (4 symbols)");
  EXPECT_EQ(object->section(6).error().message(), "section index 6 is out of range (6 sections)");
}

// The flag mixes fix which flag wins: exec beats tls and write, tls beats write, and write beats
// strings. Without alloc, progbits is Other even when exec is set, while nobits is ZeroData with
// no flags at all.
TEST(ObjectFile, ClassifiesSectionKinds) {
  constexpr std::uint32_t progbits = 1, nobits = 8, note = 7;
  constexpr std::uint32_t write = 1, alloc = 2, exec = 4, strings = 0x20, tls = 0x400;
  const struct {
    std::uint32_t type, flags;
    SectionKind kind;
  } cases[] = {
      {progbits, alloc | exec | write | tls, SectionKind::Code},
      {progbits, alloc | tls | write, SectionKind::ThreadLocalData},
      {progbits, alloc | write | strings, SectionKind::WritableData},
      {progbits, alloc | strings, SectionKind::ReadOnlyStrings},
      {progbits, alloc, SectionKind::ReadOnlyData},
      {progbits, exec, SectionKind::Other},
      {nobits, 0, SectionKind::ZeroData},
      {nobits, alloc | tls, SectionKind::ThreadLocalZeroData},
      {note, alloc, SectionKind::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_section(c.type, c.flags), c.kind) << "type " << c.type << " flags " << c.flags;
}

}  // namespace
}  // namespace brelvane
