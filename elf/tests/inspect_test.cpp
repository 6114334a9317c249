/*
 * Checks what inspect_object reports about one object file, and that check_object, which returns
 * no summary, rejects bad files with the same text. Objects come from fixture(), whose -D
 * arguments override single values of a named fixture, so a case differs from a good object in one
 * respect. Failures fall into two groups: bytes that are not little-endian ELF32 for Colossus give
 * a link error, while a file that passes that test but has inconsistent headers or tables gives an
 * object error. Messages are compared in full, so rewording one means changing it here.
 */
#include "elf/inspect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elf/tests/linker_fixture.hpp"

namespace brelvane {
namespace {

using ::testing::ElementsAre;
using testing::error_of;
using testing::fixture;

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  const auto bytes = fixture("inspect");
  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Colossus");
  EXPECT_THAT(summary->sections,
              ElementsAre(".text", ".data", ".rela.text", ".rela.data", ".symtab", ".strtab", ".shstrtab"));
  // Two global f and a local f; a global `$d` label counts, the local one does not; section,
  // file, absolute and common symbols are in neither list.
  EXPECT_THAT(summary->defined_symbols, ElementsAre("$d", "data", "f", "f", "f"));
  // ElementsAre fixes order and count as well as content: names and types are expected in
  // ascending order, and the three f entries above show that equal names are not merged.
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("alpha", "zeta"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(2u, 5u, 9u));
}

TEST(InspectObject, LeavesUnreadableNamesOut) {
  const auto bytes = fixture("names");
  // An unreadable name is dropped without failing the inspection. Linking is stricter:
  // link_test.cpp expects an object error for an undefined symbol of this same fixture.
  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".rela.text", ".strtab", ".symtab", ".shstrtab"));
  EXPECT_THAT(summary->defined_symbols, ElementsAre("ok"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre());
}

TEST(InspectObject, ReadsNamesThatAreValidUtf8) {
  const auto bytes = fixture("utf8_names");
  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary) << summary.error().message();
  // The literal is split after \x9F because a hex escape takes in all hex digits that follow it,
  // and the next letter, e, is one.
  EXPECT_THAT(summary->defined_symbols, ElementsAre("gr\xC3\xB6\xC3\x9F"
                                                    "e_block",
                                                    "\xE2\x82\xAC"));
}

TEST(InspectObject, ChecksIdentityBeforeParsing) {
  auto valid = fixture("header");
  // Bytes 18 and 19 of an ELF header hold the machine number, so a cut at 19 leaves half of it and
  // the identity cannot be decided.
  const std::vector<std::byte> nineteen(valid.begin(), valid.begin() + 19);
  auto bad_magic = valid;
  bad_magic[1] = std::byte{'e'};
  // Format mismatches share one text here, and only a wrong machine gets its own. link() words the
  // same 64-bit and big-endian objects differently, as object errors, so the two sets of messages
  // must not be unified by accident.
  const struct {
    const char* name;
    std::vector<std::byte> bytes;
    const char* message;
  } cases[] = {
      {"19 bytes of a valid object", nineteen, "link error: kernel object is not little-endian ELF32"},
      {"empty", {}, "link error: kernel object is not little-endian ELF32"},
      {"bad magic", bad_magic, "link error: kernel object is not little-endian ELF32"},
      {"64-bit for machine 248", fixture("header -DCLASS=ELFCLASS64"),
       "link error: kernel object is not little-endian ELF32"},
      {"big-endian for machine 248", fixture("header -DDATA=ELFDATA2MSB"),
       "link error: kernel object is not little-endian ELF32"},
      {"machine 40", fixture("header -DMACHINE=0x28"), "link error: ELF machine 0x28 is not Colossus"},
  };
  // The check without a summary fails alike.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(inspect_object(c.bytes)), c.message) << c.name;
    EXPECT_EQ(error_of(check_object(c.bytes)), c.message) << c.name;
  }
  // The unmodified object passes both functions, so the failures above stem from the changed bytes
  // or values.
  EXPECT_TRUE(inspect_object(valid));
  EXPECT_TRUE(check_object(valid));
}

TEST(InspectObject, ReportsStructuralDefectsAsObjectErrors) {
  auto truncated = fixture("header");
  // Forty bytes still contain the magic, class, byte order and machine, so the identity check
  // passes and the failure comes from the incomplete header, which takes 52 bytes in ELF32.
  truncated.resize(40);
  // A message gives the offending number and, for a section's own fields, the section's index. For
  // the symbol table size, 0x18 is 24 bytes, one and a half entries of 16, hence the
  // multiple-of-16 text.
  const struct {
    const char* name;
    std::vector<std::byte> bytes;
    const char* message;
  } cases[] = {
      {"header cut at 40 bytes", truncated, "object error: file of 40 bytes is too short for an ELF32 header"},
      {"section table past the end", fixture("header -DSHOFF=0xFFFFF0"),
       "object error: section header table at offset 0xfffff0 lies outside the file of 244 bytes"},
      {"section header entry size", fixture("header -DSHENTSIZE=12"),
       "object error: section header entry size 12 is not 40"},
      {"name table index", fixture("header -DSHSTRNDX=40"),
       "object error: section name string table index 40 is out of range"},
      {"contents past the end", fixture("header -DTEXTOFFSET=0xFFFF00"),
       "object error: section 1: contents at offset 0xffff00 with size 0x4 lie outside the file of 244 bytes"},
      {"relocations against a missing symbol table", fixture("tables -DRELLINK=42"),
       "object error: section 2: symbol table index 42 is out of range"},
      {"relocations for a missing section", fixture("tables -DRELINFO=42"),
       "object error: section 2: relocated section index 42 is out of range"},
      {"relocation entry size", fixture("tables -DRELENTSIZE=8"),
       "object error: section 2: relocation table entry size 8 is not 12"},
      {"symbol string table index", fixture("tables -DSYMLINK=42"),
       "object error: section 3: symbol string table index 42 is out of range"},
      {"symbol entry size", fixture("tables -DSYMENTSIZE=12"),
       "object error: section 3: symbol table entry size 12 is not 16"},
      {"symbol table size", fixture("tables -DSYMSIZE=0x18"),
       "object error: section 3: symbol table size 24 is not a multiple of 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(inspect_object(c.bytes)), c.message) << c.name;
    EXPECT_EQ(error_of(check_object(c.bytes)), c.message) << c.name;
  }
  // With its default values the tables fixture is accepted, so its failures above are due to the
  // overrides.
  EXPECT_TRUE(inspect_object(fixture("tables")));
  EXPECT_TRUE(check_object(fixture("tables")));
}

}  // namespace
}  // namespace brelvane
