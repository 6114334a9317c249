// File layout: the ELF header, the contents of the assembled sections (each at its alignment),
// the relocation sections, the symbol table, the two string tables and, last, the section
// header table. Offsets are computed as the bytes are appended, so nothing is patched later
// except the header's pointer to the section header table.

#include "tools/mini-sdk/elf_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "elf/format/elf32.hpp"
#include "support/little_endian.hpp"

namespace brelvane::minisdk {

namespace {

class Buffer {
 public:
  template <class Record>
  void record(const Record& r) {
    elf::append_record(bytes_, r);
  }
  void append(const std::vector<std::byte>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append(std::string_view text) {
    const auto* start = reinterpret_cast<const std::byte*>(text.data());
    bytes_.insert(bytes_.end(), start, start + text.size());
  }
  void align(std::size_t alignment) {
    if (alignment > 1) bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment);
  }
  // Offsets are narrowed once the whole file is known to fit 32 bits.
  std::uint32_t offset() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::size_t size() const { return bytes_.size(); }
  std::vector<std::byte> take() { return std::move(bytes_); }

 private:
  std::vector<std::byte> bytes_;
};

// A string table: a leading NUL, then every name NUL-terminated.
class StringTable {
 public:
  std::uint32_t add(std::string_view name) {
    const auto at = static_cast<std::uint32_t>(text_.size());
    text_.append(name);
    text_.push_back('\0');
    return at;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_ = std::string(1, '\0');
};

elf::SectionHeader section_header(std::uint32_t name, std::uint32_t type, std::uint32_t flags, std::uint32_t offset,
                                  std::uint32_t size, std::uint32_t alignment) {
  elf::SectionHeader header{};
  header.sh_name = name;
  header.sh_type = type;
  header.sh_flags = flags;
  header.sh_offset = offset;
  header.sh_size = size;
  header.sh_addralign = alignment;
  return header;
}

std::uint8_t elf_binding(Binding binding) {
  switch (binding) {
    case Binding::Local:
      return STB_LOCAL;
    case Binding::Global:
      return STB_GLOBAL;
    case Binding::Weak:
      return STB_WEAK;
  }
  return STB_LOCAL;
}

elf::FileHeader file_header(std::uint32_t section_headers, std::size_t count) {
  elf::FileHeader header{};
  const std::uint8_t ident[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS32, ELFDATA2LSB, EV_CURRENT};
  std::copy(std::begin(ident), std::end(ident), header.e_ident);
  header.e_type = ET_REL;
  header.e_machine = elf::colossus_machine;
  header.e_version = EV_CURRENT;
  header.e_shoff = section_headers;
  header.e_ehsize = sizeof(elf::FileHeader);
  header.e_shentsize = sizeof(elf::SectionHeader);
  header.e_shnum = static_cast<std::uint16_t>(count);
  header.e_shstrndx = static_cast<std::uint16_t>(count - 1);  // .shstrtab is last
  return header;
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> write_object(const AssembledObject& object) {
  StringTable names;                           // .shstrtab
  StringTable symbols;                         // .strtab
  std::vector<elf::SectionHeader> headers(1);  // the null section
  Buffer file;
  file.record(elf::FileHeader{});  // filled in last

  // Assembled sections keep their order, at header indices 1 to n.
  for (const Section& section : object.sections) {
    file.align(section.alignment);
    headers.push_back(section_header(names.add(section.name), section.type, section.flags, file.offset(), section.size,
                                     section.alignment));
    file.append(section.bytes);
  }
  const std::size_t rela_first = headers.size();
  std::size_t relocated = 0;
  for (const Section& section : object.sections) relocated += section.relocations.empty() ? 0u : 1u;
  const auto symtab_index = static_cast<std::uint32_t>(rela_first + relocated);

  // Local symbols come first, as ELF requires; sh_info of .symtab is the first global one.
  std::vector<std::uint32_t> symbol_index(object.symbols.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < object.symbols.size(); ++i)
    if (object.symbols[i].binding == Binding::Local) order.push_back(i);
  const auto first_global = static_cast<std::uint32_t>(order.size() + 1);
  for (std::size_t i = 0; i < object.symbols.size(); ++i)
    if (object.symbols[i].binding != Binding::Local) order.push_back(i);
  for (std::size_t n = 0; n < order.size(); ++n) symbol_index[order[n]] = static_cast<std::uint32_t>(n + 1);

  for (std::size_t s = 0; s < object.sections.size(); ++s) {
    const Section& section = object.sections[s];
    if (section.relocations.empty()) continue;
    file.align(4);
    const std::uint32_t offset = file.offset();
    for (const Relocation& relocation : section.relocations) {
      elf::Rela record;
      record.r_offset = relocation.offset;
      record.r_info = elf::relocation_info(symbol_index[relocation.symbol], std::to_underlying(relocation.type));
      record.r_addend = relocation.addend;
      file.record(record);
    }
    auto& rela = headers.emplace_back(
        section_header(names.add(".rela" + section.name), SHT_RELA, SHF_INFO_LINK, offset, file.offset() - offset, 4));
    rela.sh_link = symtab_index;
    rela.sh_info = static_cast<std::uint32_t>(s + 1);
    rela.sh_entsize = sizeof(elf::Rela);
  }

  file.align(4);
  const std::uint32_t symtab_offset = file.offset();
  file.record(elf::SymbolEntry{});
  for (std::size_t i : order) {
    const Symbol& symbol = object.symbols[i];
    elf::SymbolEntry entry{};
    entry.st_name = symbols.add(symbol.name);
    entry.st_value = symbol.value;
    entry.st_info = elf::SymbolEntry::info(elf_binding(symbol.binding), STT_NOTYPE);
    entry.st_other = STV_DEFAULT;
    entry.st_shndx = symbol.section ? static_cast<std::uint16_t>(*symbol.section + 1) : std::uint16_t{SHN_UNDEF};
    file.record(entry);
  }
  auto& symtab = headers.emplace_back(
      section_header(names.add(".symtab"), SHT_SYMTAB, 0, symtab_offset, file.offset() - symtab_offset, 4));
  symtab.sh_link = symtab_index + 1;
  symtab.sh_info = first_global;
  symtab.sh_entsize = sizeof(elf::SymbolEntry);

  const std::uint32_t strtab_offset = file.offset();
  file.append(symbols.text());
  headers.push_back(
      section_header(names.add(".strtab"), SHT_STRTAB, 0, strtab_offset, file.offset() - strtab_offset, 1));

  const std::uint32_t shstrtab_name = names.add(".shstrtab");
  const std::uint32_t shstrtab_offset = file.offset();
  file.append(names.text());
  headers.push_back(section_header(shstrtab_name, SHT_STRTAB, 0, shstrtab_offset, file.offset() - shstrtab_offset, 1));

  file.align(4);
  const std::size_t section_headers = file.size();
  for (const elf::SectionHeader& h : headers) file.record(h);
  if (file.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("object file is too large");

  std::vector<std::byte> bytes = file.take();
  const elf::FileHeader header = file_header(static_cast<std::uint32_t>(section_headers), headers.size());
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

}  // namespace brelvane::minisdk
