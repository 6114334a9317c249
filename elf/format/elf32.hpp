#pragma once
// The ELF32 vocabulary of Colossus objects, shared by the object reader, the tile linker, the
// stand-in assembler and their tests: the file's records laid out as in the file, with the
// standard ELF field names and little-endian fields, the Colossus machine number and the
// Colossus relocation types. The standard constants (SHT_RELA, STB_GLOBAL, ...) come from
// the system's <elf.h>; its record types are not used, because their fields have the host's byte
// order and alignment.
//
// Records are copied out of and into file bytes with `read_record` and `append_record`, so a
// record may start at any offset; the caller checks that its bytes are there.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "support/little_endian.hpp"

namespace brelvane::elf {

inline constexpr std::uint16_t colossus_machine = 248;  // e_machine

struct FileHeader {
  std::uint8_t e_ident[EI_NIDENT];
  ule16 e_type;
  ule16 e_machine;
  ule32 e_version;
  ule32 e_entry;
  ule32 e_phoff;
  ule32 e_shoff;
  ule32 e_flags;
  ule16 e_ehsize;
  ule16 e_phentsize;
  ule16 e_phnum;
  ule16 e_shentsize;
  ule16 e_shnum;
  ule16 e_shstrndx;
};

struct SectionHeader {
  ule32 sh_name;
  ule32 sh_type;
  ule32 sh_flags;
  ule32 sh_addr;
  ule32 sh_offset;
  ule32 sh_size;
  ule32 sh_link;
  ule32 sh_info;
  ule32 sh_addralign;
  ule32 sh_entsize;
};

struct SymbolEntry {
  ule32 st_name;
  ule32 st_value;
  ule32 st_size;
  std::uint8_t st_info;  // binding in the high four bits, type in the low four
  std::uint8_t st_other;
  ule16 st_shndx;

  std::uint8_t binding() const { return static_cast<std::uint8_t>(st_info >> 4); }
  std::uint8_t type() const { return static_cast<std::uint8_t>(st_info & 0xF); }
  static std::uint8_t info(std::uint8_t binding, std::uint8_t type) {
    return static_cast<std::uint8_t>(binding << 4 | (type & 0xF));
  }
};

// r_info holds the symbol index in its high 24 bits and the relocation type in its low 8.
constexpr std::uint32_t relocation_symbol(std::uint32_t r_info) { return r_info >> 8; }
constexpr std::uint32_t relocation_type(std::uint32_t r_info) { return r_info & 0xFF; }
constexpr std::uint32_t relocation_info(std::uint32_t symbol, std::uint32_t type) { return symbol << 8 | type; }

struct Rel {
  ule32 r_offset;
  ule32 r_info;
};

struct Rela {
  ule32 r_offset;
  ule32 r_info;
  sle32 r_addend;
};

// Leads the contents of a section with SHF_COMPRESSED.
struct CompressionHeader {
  ule32 ch_type;
  ule32 ch_size;
  ule32 ch_addralign;
};

static_assert(sizeof(FileHeader) == 52 && sizeof(SectionHeader) == 40 && sizeof(SymbolEntry) == 16 &&
              sizeof(Rel) == 8 && sizeof(Rela) == 12 && sizeof(CompressionHeader) == 12);

template <class Record>
concept FileRecord = std::is_trivially_copyable_v<Record> && alignof(Record) == 1;

// The record whose first byte is at `at`; bytes[at, at + sizeof(Record)) must exist.
template <FileRecord Record>
Record read_record(const std::byte* at) {
  Record record;
  std::memcpy(&record, at, sizeof(Record));
  return record;
}
template <FileRecord Record>
Record read_record(std::span<const std::byte> bytes, std::size_t at) {
  return read_record<Record>(bytes.data() + at);
}

template <FileRecord Record>
void append_record(std::vector<std::byte>& out, const Record& record) {
  const auto* bytes = reinterpret_cast<const std::byte*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof(Record));
}

// The Colossus relocation types, and what each writes at the record's position. The value is
// the target's address plus the addend. "Base-relative" values are first reduced by the link's
// image base; a value divided by 2^n must be a multiple of 2^n; a field of the word keeps the
// word's other bits. Types 10 to 13 and above 17 are not supported.
enum class RelocationType : std::uint32_t {
  None = 0,                 // nothing is written
  Byte = 1,                 // one byte: the value, at most 0xFF
  Half = 2,                 // 16 bits: the value
  Immediate20 = 3,          // bits 19-0 of the word: the value
  Word = 4,                 // 32 bits: the value
  Quad = 5,                 // 64 bits: the value
  BaseWordOffset = 6,       // 16 bits: the base-relative value / 4
  WordAddress18 = 7,        // bits 17-0 of the word: the value / 4
  WordAddress19 = 8,        // bits 18-0 of the word: the value / 4
  SplitBaseWordOffset = 9,  // the base-relative value / 4, 16 bits: its bits 11-0 in bits 11-0 of the
                            // word, its bits 15-12 in bits 19-16 (bits 15-12 of the word are kept)
  HalfDiv8 = 14,            // 16 bits: the value / 8
  HalfDiv16 = 15,           // 16 bits: the value / 16
  HalfDiv32 = 16,           // 16 bits: the value / 32
  Immediate21 = 17,         // bits 20-0 of the word: the value
};

}  // namespace brelvane::elf
