// File layout: the ELF header, the contents of the assembled sections (each at its alignment),
// the relocation sections, the symbol table, the two string tables and, last, the section
// header table. Offsets are computed as the bytes are appended, so nothing is patched later
// except the header's pointer to the section header table.

#include "tools/mini-sdk/elf_writer.hpp"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

namespace brelvane::minisdk {

namespace {

constexpr std::size_t header_size = 52;
constexpr std::uint16_t section_header_size = 40;
constexpr std::uint32_t symbol_size = 16;
constexpr std::uint32_t rela_size = 12;

class Buffer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<std::byte>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void append(const std::vector<std::byte>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append(std::string_view text) {
    for (char c : text) u8(static_cast<std::uint8_t>(c));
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

struct Header {
  std::uint32_t name = 0, type = 0, flags = 0, offset = 0, size = 0, link = 0, info = 0, alignment = 0,
                entry_size = 0;
};

std::uint8_t elf_binding(Binding binding) {
  switch (binding) {
    case Binding::Local: return STB_LOCAL;
    case Binding::Global: return STB_GLOBAL;
    case Binding::Weak: return STB_WEAK;
  }
  return STB_LOCAL;
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> write_object(const AssembledObject& object) {
  StringTable names;    // .shstrtab
  StringTable symbols;  // .strtab
  std::vector<Header> headers(1);  // the null section
  Buffer file;
  file.append(std::vector<std::byte>(header_size));

  // Assembled sections keep their order, at header indices 1 to n.
  for (const Section& section : object.sections) {
    file.align(section.alignment);
    Header header{names.add(section.name), section.type, section.flags, file.offset(), section.size, 0, 0,
                  section.alignment, 0};
    file.append(section.bytes);
    headers.push_back(header);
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
      file.u32(relocation.offset);
      file.u32(symbol_index[relocation.symbol] << 8 | relocation.type);
      file.u32(static_cast<std::uint32_t>(relocation.addend));
    }
    headers.push_back(Header{names.add(".rela" + section.name), SHT_RELA, SHF_INFO_LINK, offset,
                             file.offset() - offset, symtab_index, static_cast<std::uint32_t>(s + 1), 4, rela_size});
  }

  file.align(4);
  const std::uint32_t symtab_offset = file.offset();
  for (std::size_t i = 0; i < symbol_size; ++i) file.u8(0);
  for (std::size_t i : order) {
    const Symbol& symbol = object.symbols[i];
    file.u32(symbols.add(symbol.name));
    file.u32(symbol.value);
    file.u32(0);
    file.u8(static_cast<std::uint8_t>(elf_binding(symbol.binding) << 4 | STT_NOTYPE));
    file.u8(STV_DEFAULT);
    file.u16(symbol.section ? static_cast<std::uint16_t>(*symbol.section + 1) : std::uint16_t{SHN_UNDEF});
  }
  headers.push_back(Header{names.add(".symtab"), SHT_SYMTAB, 0, symtab_offset, file.offset() - symtab_offset,
                           symtab_index + 1, first_global, 4, symbol_size});

  const std::uint32_t strtab_offset = file.offset();
  file.append(symbols.text());
  headers.push_back(
      Header{names.add(".strtab"), SHT_STRTAB, 0, strtab_offset, file.offset() - strtab_offset, 0, 0, 1, 0});

  const std::uint32_t shstrtab_name = names.add(".shstrtab");
  const std::uint32_t shstrtab_offset = file.offset();
  file.append(names.text());
  headers.push_back(
      Header{shstrtab_name, SHT_STRTAB, 0, shstrtab_offset, file.offset() - shstrtab_offset, 0, 0, 1, 0});

  file.align(4);
  const std::size_t section_headers = file.size();
  for (const Header& h : headers) {
    for (std::uint32_t field : {h.name, h.type, h.flags, 0u, h.offset, h.size, h.link, h.info, h.alignment,
                                h.entry_size})
      file.u32(field);
  }
  if (file.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("object file is too large");

  std::vector<std::byte> bytes = file.take();
  Buffer header;
  const unsigned char ident[EI_NIDENT] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS32, ELFDATA2LSB, EV_CURRENT};
  for (unsigned char c : ident) header.u8(c);
  header.u16(ET_REL);
  header.u16(colossus_machine);
  header.u32(EV_CURRENT);
  header.u32(0);  // e_entry
  header.u32(0);  // e_phoff
  header.u32(static_cast<std::uint32_t>(section_headers));
  header.u32(0);  // e_flags
  header.u16(header_size);
  header.u16(0);  // e_phentsize
  header.u16(0);  // e_phnum
  header.u16(section_header_size);
  header.u16(static_cast<std::uint16_t>(headers.size()));
  header.u16(static_cast<std::uint16_t>(headers.size() - 1));  // .shstrtab is last
  std::vector<std::byte> head = header.take();
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

}  // namespace brelvane::minisdk
