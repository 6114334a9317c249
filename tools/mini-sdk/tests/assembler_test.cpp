// The assembler as a library: instruction words (derived from the project's encoders), directive
// bytes, relocations for symbol operands, bindings, and the file:line:column error messages.

#include "tools/mini-sdk/assembler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/decode.hpp"
#include "exchange/encode.hpp"
#include "support/little_endian.hpp"
#include "tools/mini-sdk/graph_program.hpp"

namespace brelvane::minisdk {
namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the test goes on with an empty object, so a caller should check the section count before
// it indexes.
AssembledObject assembled(std::string_view source) {
  auto object = assemble(source, "t.s");
  EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().message());
  return object ? *object : AssembledObject{};
}

// Reads the section as little-endian words; one to three bytes left over at the end are dropped,
// so a section shorter than a word gives an empty list.
std::vector<std::uint32_t> words(const Section& section) {
  std::vector<std::uint32_t> result;
  for (std::size_t i = 0; i + 4 <= section.bytes.size(); i += 4)
    result.push_back(load_le<std::uint32_t>(section.bytes.data() + i));
  return result;
}

// Takes ints so that tables can mix numbers and character literals without a cast at each one; the
// conversion keeps the low eight bits.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> result;
  for (int v : values) result.push_back(static_cast<std::byte>(v));
  return result;
}

// What the disassembler prints, the assembler reads back into the same word: every form at the
// edges of its fields, and a spread of other decodable words.
TEST(Assembler, DisassemblyAssemblesBackToTheSameWord) {
  // Operands sit at the ends of their ranges. The branch target 0x1FFFFC, for example, is word
  // number 0x7FFFF times 4, the largest that 19 bits can hold.
  std::vector<std::uint32_t> samples = {*encode_br_m(15),
                                        *encode_setzi_m(0, 0xFFFFF),
                                        *encode_put_special_m(255, 15),
                                        *encode_add_m_immediate(15, 0, -32768),
                                        *encode_add_m_immediate(0, 15, 32767),
                                        *encode_brz_m_immediate(15, 0x1FFFFC),
                                        *encode_shl_m_immediate(15, 0, 4095),
                                        *encode_call_m_immediate(0, 0),
                                        *encode_ld32_m_immediate(15, 0, 15, 4095),
                                        *encode_st32_m_immediate(0, 15, 0, 0)};
  // Multiplying by 0x1001 repeats the 12-bit counter in both halves of the low 24 bits, so 0xABC
  // becomes 0xABCABC and every field sees varied values. The top byte stays 0x01, and words that
  // do not decode are skipped because they have no instruction text to read back.
  for (std::uint32_t n = 0; n < 4096; ++n) {
    const std::uint32_t word = (std::uint32_t{0x01} << 24) | (n * 0x1001u & 0xFFFFFF);
    if (decode(word)) samples.push_back(word);
  }
  for (std::uint32_t word : samples) {
    const std::string text = disassemble(word);
    SCOPED_TRACE(text);
    AssembledObject object = assembled(".section .text, \"ax\"\n" + text + "\n");
    ASSERT_EQ(object.sections.size(), 1U);
    // Comparing whole lists also proves that the line produced exactly one word.
    EXPECT_EQ(words(object.sections[0]), std::vector<std::uint32_t>{word});
  }
}

// Expected words come from the encoders and not from literals, so this test checks how the
// assembler reads operands and hands them on, not the bit layout itself.
TEST(Assembler, EachInstructionFormEncodesLikeTheEncoder) {
  struct Case {
    const char* source;
    std::expected<std::uint32_t, ExchangeError> word;
  };
  const Case cases[] = {
      {"br $m7", encode_br_m(7)},
      {"setzi $m8, 1", encode_setzi_m(8, 1)},
      {"setzi $m15, 0xFFFFF", encode_setzi_m(15, 0xFFFFF)},
      {"put 167, $m15", encode_put_special_m(167, 15)},
      {"add $m11, $m2, -8", encode_add_m_immediate(11, 2, -8)},
      {"add $m0, $m1, 32767", encode_add_m_immediate(0, 1, 32767)},
      {"brz $m3, 0x4C200", encode_brz_m_immediate(3, 0x4C200)},
      {"shl $m5, $m6, 12", encode_shl_m_immediate(5, 6, 12)},
      {"call $m10, 0x1FFFFC", encode_call_m_immediate(10, 0x1FFFFC)},
      {"ld32 $m1, $m11, $m15, 4095", encode_ld32_m_immediate(1, 11, 15, 4095)},
      {"st32 $m2, $m11, $m14, 3", encode_st32_m_immediate(2, 11, 14, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    AssembledObject object = assembled(c.source);
    ASSERT_EQ(object.sections.size(), 1u);
    // The sources name no section, so these two checks also fix the default: code lands in an
    // allocated, executable ".text".
    EXPECT_EQ(object.sections[0].name, ".text");
    EXPECT_EQ(object.sections[0].flags, SHF_ALLOC | SHF_EXECINSTR);
    // If an encoder refused the operands of a table row, value() throws here, and the row fails
    // instead of being compared with a meaningless word.
    EXPECT_EQ(words(object.sections[0]), std::vector<std::uint32_t>{c.word.value()});
    EXPECT_TRUE(object.sections[0].relocations.empty());
  }
}

// The directives pack without implicit padding: .short follows three single bytes at offset 3.
// That makes 7 bytes, so .align 4 adds one zero before .word at offset 8. The .quad values start
// at 12 and 20, and .zero 3 ends the section at 31 bytes.
TEST(Assembler, DataDirectivesLayOutLittleEndianBytes) {
  AssembledObject object = assembled(R"(
        .data                       # comment
        .byte 1, 255, -128          ; another comment
        .short 0x1234, -2
        .align 4
        .word 0xdeadbeef
        .quad -1, 0x0102030405060708
        .zero 3
)");
  ASSERT_EQ(object.sections.size(), 1u);
  const Section& data = object.sections[0];
  EXPECT_EQ(data.name, ".data");
  EXPECT_EQ(data.type, SHT_PROGBITS);
  EXPECT_EQ(data.flags, SHF_ALLOC | SHF_WRITE);
  EXPECT_EQ(data.alignment, 4u);
  EXPECT_EQ(data.bytes,
            bytes({1,    255,  0x80, 0x34, 0x12, 0xFE, 0xFF, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFF, 8,    7,    6,    5, 4,    3,    2,    1,    0,    0,    0}));
  EXPECT_EQ(data.size, data.bytes.size());
}

TEST(Assembler, SectionsTakeTheirTypeFlagsAndAlignment) {
  AssembledObject object = assembled(R"(
        .section .rodata.table, "a"
        .byte 1
        .section .text.hot, "axw"
        br $m0
        .bss
        .zero 5
        .align 16
        .section .bss.more, "aw"
        .zero 2
        .section .rodata.table
        .byte 2
)");
  ASSERT_EQ(object.sections.size(), 4u);
  struct Expected {
    const char* name;
    std::uint32_t type, flags, alignment, size;
  };
  // No .align stands in .text.hot, so its alignment of 4 comes from holding an instruction. In
  // .bss, .align 16 raises the alignment and also rounds the size from 5 up to 16. The name
  // .bss.more alone makes that section zero-initialised, since its flags are those of ordinary
  // writable data.
  const Expected expected[] = {
      {".rodata.table", SHT_PROGBITS, SHF_ALLOC, 1, 2},
      {".text.hot", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_WRITE, 4, 4},
      {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 16, 16},
      {".bss.more", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 1, 2},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    const Section& s = object.sections[i];
    EXPECT_EQ(s.name, expected[i].name);
    EXPECT_EQ(s.type, expected[i].type);
    EXPECT_EQ(s.flags, expected[i].flags);
    EXPECT_EQ(s.alignment, expected[i].alignment);
    EXPECT_EQ(s.size, expected[i].size);
  }
  // A zero-initialised section has a size but stores no bytes, so size and bytes.size() agree only
  // for the other sections.
  EXPECT_TRUE(object.sections[2].bytes.empty());
  // The bytes from the two visits to the section follow each other directly.
  EXPECT_EQ(object.sections[0].bytes, bytes({1, 2}));
}

// Each source declares "ext" without defining it, uses it once, and expects one relocation that
// carries the whole addend while the field in the section stays zero.
TEST(Assembler, SymbolOperandsBecomeRelocationsWithAZeroField) {
  using enum elf::RelocationType;
  struct Case {
    const char* source;
    elf::RelocationType type;
    std::int32_t addend;
    std::uint32_t offset;
    std::vector<std::uint32_t> words;  // the section's words, the relocated field left 0
  };
  // The offset is that of the relocated item within its section: 4 for a brz after one
  // instruction, 1 for the second .byte. The last two rows use the largest and the smallest 32-bit
  // addend; the smallest is written as -0x7FFFFFFF - 1 because 0x80000000 does not fit an int.
  const Case cases[] = {
      {".globl ext\nsetzi $m1, ext+8", Immediate20, 8, 0, {encode_setzi_m(1, 0).value()}},
      {".globl ext\nbr $m0\nbrz $m2, ext-4",
       WordAddress19,
       -4,
       4,
       {encode_br_m(0).value(), encode_brz_m_immediate(2, 0).value()}},
      {".weak ext\ncall $m10, ext", WordAddress19, 0, 0, {encode_call_m_immediate(10, 0).value()}},
      {".globl ext\n.data\n.byte 7\n.byte ext+1", Byte, 1, 1, {}},
      {".globl ext\n.data\n.short ext", Half, 0, 0, {}},
      {".globl ext\n.data\n.word 1, ext+0x7fffffff", Word, 0x7FFFFFFF, 4, {1, 0}},
      {".globl ext\n.data\n.quad ext-0x80000000", Quad, -0x7FFFFFFF - 1, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    AssembledObject object = assembled(c.source);
    const Section& section = object.sections.back();
    ASSERT_EQ(section.relocations.size(), 1u);
    const Relocation& r = section.relocations[0];
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.addend, c.addend);
    EXPECT_EQ(r.offset, c.offset);
    // A relocation names its symbol by index into the object's symbol list, so reordering that
    // list would mean renumbering the relocations.
    EXPECT_EQ(object.symbols[r.symbol].name, "ext");
    EXPECT_FALSE(object.symbols[r.symbol].section.has_value());
    // An empty list means no comparison: the .byte and .short rows hold only two bytes, less than
    // one word.
    if (!c.words.empty()) {
      EXPECT_EQ(words(section), c.words);
    }
  }
}

// Even a branch to a label in its own section keeps a relocation, because the label's final
// address is known only once the linker has placed the section. The source covers a label on its
// own line, one defined further down in another section, and one defined earlier in another
// section.
TEST(Assembler, BranchesToLabelsOfTheFileAreRelocatedToo) {
  using enum elf::RelocationType;
  AssembledObject object = assembled(R"(
start:  br $m0
loop:   brz $m3, loop
        call $m10, later+4
        .section .text.b, "ax"
later:  setzi $m0, start
)");
  ASSERT_EQ(object.sections.size(), 2u);
  struct Expected {
    std::uint32_t offset;
    elf::RelocationType type;
    const char* symbol;
    std::int32_t addend;
  };
  // A failed ASSERT leaves only this lambda, so the second section is still checked after a
  // failure in the first.
  auto check = [&](const Section& section, std::vector<Expected> expected) {
    ASSERT_EQ(section.relocations.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Relocation& r = section.relocations[i];
      EXPECT_EQ(r.offset, expected[i].offset);
      EXPECT_EQ(r.type, expected[i].type);
      EXPECT_EQ(object.symbols[r.symbol].name, expected[i].symbol);
      EXPECT_EQ(r.addend, expected[i].addend);
    }
  };
  // The br at offset 0 takes a register and needs no relocation; brz and call follow at 4 and 8.
  check(object.sections[0], {{4, WordAddress19, "loop", 0}, {8, WordAddress19, "later", 4}});
  check(object.sections[1], {{0, Immediate20, "start", 0}});

  struct Label {
    const char* name;
    std::size_t section;
    std::uint32_t value;
  };
  // Values count from the start of the label's own section, so "later" is 0 again although three
  // instructions precede it in the source.
  for (Label label : {Label{"start", 0, 0}, Label{"loop", 0, 4}, Label{"later", 1, 0}}) {
    auto found = std::find_if(object.symbols.begin(), object.symbols.end(),
                              [&](const Symbol& s) { return s.name == label.name; });
    ASSERT_NE(found, object.symbols.end()) << label.name;
    // The section is optional, and an empty one never equals a number, so a label left undefined
    // fails here.
    EXPECT_EQ(found->section, label.section);
    EXPECT_EQ(found->value, label.value);
    EXPECT_EQ(found->binding, Binding::Local);
  }
}

// When directives disagree the later one wins: "l" is declared global, then local, and ends up
// local.
TEST(Assembler, BindingDirectivesSetTheBindingAndKeepDeclaredUndefinedGlobals) {
  AssembledObject object = assembled(R"(
        .globl f, ext
        .weak w
        .local quiet
        .globl l
        .local l
f:      br $m0
w:      br $m0
l:      br $m0
)");
  std::vector<std::pair<std::string, Binding>> seen;
  for (const Symbol& s : object.symbols) seen.emplace_back(s.name, s.binding);
  // "quiet" is declared local but never defined nor used, so it is left out.
  const std::vector<std::pair<std::string, Binding>> expected = {
      {"f", Binding::Global}, {"ext", Binding::Global}, {"w", Binding::Weak}, {"l", Binding::Local}};
  // The list follows the order of first mention, with the local "l" last, so putting local symbols
  // first is left to the ELF writer.
  EXPECT_EQ(seen, expected);
  // Index 1 is "ext": as a global it is kept although nothing defines or uses it, unlike the local
  // "quiet".
  EXPECT_FALSE(object.symbols[1].section.has_value());
}

// Lines and columns count from 1, and leading blanks count too, so the indented "frob" is at
// column 3.
TEST(Assembler, ErrorsNameFileLineAndColumn) {
  struct Case {
    const char* source;
    const char* message;
  };
  // Errors about a single operand point at that operand, while operands refused by an encoder are
  // reported at the start of the instruction, as in "br $m16" at column 3. An undefined symbol is
  // reported at its first use only, and .local does not excuse it as .globl would. The ld32 number
  // still fits 64 bits and so gets as far as the encoder; the .quad number needs 65 bits and is
  // refused as a number.
  const Case cases[] = {
      {"  frob $m0", "t.s:1:3: unknown instruction 'frob'"},
      {".frob", "t.s:1:1: unknown directive '.frob'"},
      {"br $x1", "t.s:1:4: invalid register '$x1'"},
      {"br 3", "t.s:1:4: expected a register"},
      {"\n  br $m16", "t.s:2:3: exchange schedule is not encodable: branch register"},
      {"put 1, $m300", "t.s:1:1: exchange schedule is not encodable: put source register"},
      {"setzi $m0, 0x100000", "t.s:1:1: exchange schedule is not encodable: setzi operand"},
      {"add $m0, $m0, -32769", "t.s:1:1: exchange schedule is not encodable: add immediate operand"},
      {"brz $m0, 2", "t.s:1:1: exchange schedule is not encodable: brz operand"},
      {"call $m0, 0x200000", "t.s:1:1: exchange schedule is not encodable: call operand"},
      {"shl $m0, $m0, 4096", "t.s:1:1: exchange schedule is not encodable: shift-left operand"},
      {"ld32 $m0, $m0, $m0, 99999999999", "t.s:1:1: exchange schedule is not encodable: ld32 operand"},
      {"st32 $m0, $m0, $m0, -1", "t.s:1:1: exchange schedule is not encodable: st32 operand"},
      {"put 256, $m0", "t.s:1:5: special register number out of range"},
      {"br $m0\nbrz $m0, nowhere\ncall $m1, nowhere", "t.s:2:10: undefined symbol 'nowhere'"},
      {".local x\n.data\n.word x", "t.s:3:7: undefined symbol 'x'"},
      {"a: br $m0\n a: br $m0", "t.s:2:2: duplicate label 'a'"},
      {".section .text.x, \"ax", "t.s:1:19: unterminated string"},
      {".section", "t.s:1:9: expected a section name"},
      {".section .x, ax", "t.s:1:14: expected a flags string"},
      {".section .x, \"aq\"", "t.s:1:16: unknown section flag 'q'"},
      {".section .x, \"a\"\n.section .x, \"ax\"", "t.s:2:10: section '.x' was declared with other flags"},
      {".bss\n  br $m0", "t.s:2:3: zero-initialised section '.bss' cannot hold data"},
      {".bss\n.word 1", "t.s:2:7: zero-initialised section '.bss' cannot hold data"},
      {".byte 1\nbr $m0", "t.s:2:1: instruction is not word-aligned"},
      {".byte 256", "t.s:1:7: value out of range for .byte"},
      {".short -32769", "t.s:1:8: value out of range for .short"},
      {".globl e\n.word e+0x80000000", "t.s:2:9: addend out of range"},
      {".align 3", "t.s:1:8: alignment must be a power of two up to 65536"},
      {".quad 0x10000000000000000", "t.s:1:7: number '0x10000000000000000' is too large"},
      {"setzi $m0, 12ab", "t.s:1:12: invalid number '12ab'"},
      {"br $m0 $m1", "t.s:1:8: expected end of line"},
      {"add $m0 $m1, 1", "t.s:1:9: expected ','"},
      {"br @", "t.s:1:4: unexpected character '@'"},
      {".zero 0x1000001", "t.s:1:7: object is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Calls assemble directly because the helper above would record the expected error as a test
    // failure.
    auto object = assemble(c.source, "t.s");
    // Must be fatal: error() may not be called on a result that holds a value.
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().message(), c.message);
  }
}

// The sample file is 27 bytes long: a 20-byte prefix, 4 bytes of object and 3 of metadata. The
// object need not be a complete ELF file, since the decoder does not look inside it.
TEST(GraphProgram, RoundTripsAndRefusesOtherFiles) {
  GraphProgram program{bytes({0x7F, 'E', 'L', 'F'}), "{}\n"};
  std::vector<std::byte> file = encode_graph_program(program);
  auto decoded = decode_graph_program(file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->object, program.object);
  EXPECT_EQ(decoded->metadata, program.metadata);

  std::vector<std::byte> other_version = file;
  // Byte 8 is the low byte of the little-endian version, so the field now reads 7.
  other_version[8] = std::byte{7};
  std::vector<std::byte> longer = file;
  longer.push_back(std::byte{0});
  struct Case {
    std::vector<std::byte> bytes;
    const char* error;
  };
  // The rows follow the decoder's order of checks. Inputs shorter than the magic are not graph
  // programs at all; 12 bytes pass the magic but end inside the prefix; 26 and 28 bytes disagree
  // with the stored sizes, and both get the "truncated" text, even the one that is too long.
  const Case cases[] = {
      {bytes({0x7F, 'E', 'L', 'F'}), "not a graph program"},
      {{}, "not a graph program"},
      {std::vector<std::byte>(file.begin(), file.begin() + 12), "truncated graph program"},
      {std::vector<std::byte>(file.begin(), file.end() - 1), "truncated graph program"},
      {longer, "truncated graph program"},
      {other_version, "unsupported graph program version 7"},
  };
  for (const Case& c : cases) {
    auto result = decode_graph_program(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace brelvane::minisdk
