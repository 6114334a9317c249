/*
 * Builds a relocatable ELF32 object front to back in one byte vector. The symbols, their names and
 * the relocation records are gathered first, because the section sizes derive from them. Each
 * section header is then filled just before that section's bytes are appended, so the current
 * output length serves as the file offset. The section header table follows the contents, and the
 * file header is copied into the room kept at the front once the table's offset is known.
 */
#include "elf_objects.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "device/runtime.hpp"
#include "elf/format/elf32.hpp"

namespace brelvane::bench {

namespace {

constexpr std::array<std::string_view, 5> externals = {"tarnwick_static_worker_sync_context",
                                                       "tarnwick_static_worker_stack_base", "tarnwick_static_prng_seed",
                                                       "tarnwick_static_program", "tarnwick_static_completion"};

// The returned offset is what st_name and sh_name hold. Both tables begin with one NUL, so offset
// 0 stays the empty name and the first string lands at 1.
std::uint32_t add_string(std::string& table, std::string_view text) {
  const auto offset = static_cast<std::uint32_t>(table.size());
  table.append(text);
  table.push_back('\0');
  return offset;
}

// The first two symbols are the runtime's start and completion routines, so that the objects
// link with the runtime's own options.
std::string symbol_name(std::uint32_t index) {
  if (index == 0) return std::string(runtime::start_symbol);
  if (index == 1) return std::string(runtime::complete_symbol);
  return "sym_" + std::to_string(index);
}

}  // namespace

// Both code_bytes and symbols serve as divisors: code_bytes must be non-zero once there is a
// symbol or a record, and symbols once there are two records.
std::vector<std::byte> make_object(const ObjectShape& shape) {
  std::string names(1, '\0'), strings(1, '\0');
  // ELF reserves entry 0 as the null symbol, so the function numbered i has symbol index i + 1.
  std::vector<elf::SymbolEntry> symbols(1, elf::SymbolEntry{});
  for (std::uint32_t i = 0; i < shape.symbols; ++i) {
    elf::SymbolEntry sym{};
    sym.st_name = add_string(strings, symbol_name(i));
    sym.st_value = (i * 4) % shape.code_bytes;
    sym.st_info = elf::SymbolEntry::info(STB_GLOBAL, STT_FUNC);
    sym.st_shndx = 1;
    symbols.push_back(sym);
  }
  const auto first_external = static_cast<std::uint32_t>(symbols.size());
  for (std::string_view name : externals) {
    // st_shndx stays 0, which marks the symbol as undefined, so the link has to supply its value.
    elf::SymbolEntry sym{};
    sym.st_name = add_string(strings, name);
    sym.st_info = elf::SymbolEntry::info(STB_GLOBAL, STT_NOTYPE);
    symbols.push_back(sym);
  }

  std::vector<elf::Rela> records;
  records.reserve(shape.relocations);
  using enum elf::RelocationType;
  constexpr std::array<elf::RelocationType, 4> types = {Word, Immediate20, WordAddress18, SplitBaseWordOffset};
  const auto info = [](std::uint32_t symbol, elf::RelocationType type) {
    return elf::relocation_info(symbol, std::to_underlying(type));
  };
  for (std::uint32_t i = 0; i < shape.relocations; ++i) {
    // Offsets wrap at the end of the code: with 46,080 bytes, record 11,520 patches offset 0
    // again.
    const std::uint32_t offset = (i * 4) % shape.code_bytes;
    if (i % 4 == 0) {
      // Records 0, 4, 8, 12 and 16 take the five externals in order, and record 20 starts over.
      const auto external = static_cast<std::uint32_t>(first_external + (i / 4) % externals.size());
      records.push_back({offset, info(external, Word), 0});
    } else {
      // The 1 skips the null symbol. With 10 symbols, record 13 gets symbol index 4 and type
      // Immediate20; Word is not reached here, since i % 4 is never 0.
      records.push_back({offset, info(1 + i % shape.symbols, types[i % types.size()]), 0});
    }
  }

  // Sections: 1 .text, 2 .text.unreached, 3 .bss, 4 .rela.text, 5 .symtab, 6 .strtab, 7 .shstrtab.
  std::vector<elf::SectionHeader> headers(8, elf::SectionHeader{});
  std::vector<std::byte> out(sizeof(elf::FileHeader));
  const auto section = [&](std::size_t index, std::string_view name, std::uint32_t type, std::uint32_t flags,
                           std::uint32_t size, std::uint32_t align) -> elf::SectionHeader& {
    elf::SectionHeader& h = headers[index];
    h.sh_name = add_string(names, name);
    h.sh_type = type;
    h.sh_flags = flags;
    // Valid only if the call comes before the section's bytes are appended.
    h.sh_offset = static_cast<std::uint32_t>(out.size());
    h.sh_size = size;
    h.sh_addralign = align;
    return h;
  };
  section(1, ".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, shape.code_bytes, 4);
  out.resize(out.size() + shape.code_bytes, std::byte{0x5A});
  section(2, ".text.unreached", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 64, 4);
  out.resize(out.size() + 64, std::byte{0x3C});
  // SHT_NOBITS takes no room in the file, so nothing is appended and .rela.text gets the same
  // offset.
  section(3, ".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 256, 8);
  elf::SectionHeader& rela = section(4, ".rela.text", SHT_RELA, 0, static_cast<std::uint32_t>(records.size() * 12), 4);
  // For SHT_RELA, sh_link names the symbol table and sh_info the section being patched.
  rela.sh_link = 5;
  rela.sh_info = 1;
  rela.sh_entsize = sizeof(elf::Rela);
  for (const auto& record : records) elf::append_record(out, record);
  elf::SectionHeader& symtab = section(5, ".symtab", SHT_SYMTAB, 0, static_cast<std::uint32_t>(symbols.size() * 16), 4);
  symtab.sh_link = 6;
  symtab.sh_info = 1;  // only the null symbol is local
  symtab.sh_entsize = sizeof(elf::SymbolEntry);
  for (const auto& sym : symbols) elf::append_record(out, sym);
  section(6, ".strtab", SHT_STRTAB, 0, static_cast<std::uint32_t>(strings.size()), 1);
  const auto* string_bytes = reinterpret_cast<const std::byte*>(strings.data());
  out.insert(out.end(), string_bytes, string_bytes + strings.size());
  // The call itself adds the last name to the table, so the size is set only afterwards.
  elf::SectionHeader& shstrtab = section(7, ".shstrtab", SHT_STRTAB, 0, 0, 1);
  shstrtab.sh_size = static_cast<std::uint32_t>(names.size());
  const auto* name_bytes = reinterpret_cast<const std::byte*>(names.data());
  out.insert(out.end(), name_bytes, name_bytes + names.size());
  // Rounds up to a multiple of 4, say 13 to 16, to align the header table.
  out.resize((out.size() + 3) & ~std::size_t{3});

  elf::FileHeader header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = elf::colossus_machine;
  header.e_version = EV_CURRENT;
  header.e_shoff = static_cast<std::uint32_t>(out.size());
  header.e_ehsize = sizeof(elf::FileHeader);
  header.e_shentsize = sizeof(elf::SectionHeader);
  header.e_shnum = static_cast<std::uint16_t>(headers.size());
  header.e_shstrndx = 7;
  for (const auto& h : headers) elf::append_record(out, h);
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

}  // namespace brelvane::bench
