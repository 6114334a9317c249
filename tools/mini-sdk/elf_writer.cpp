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

// The file as it grows: its bytes, its section headers and their names.
struct ObjectBuilder {
  Buffer file;
  StringTable names;                                                             // .shstrtab
  std::vector<elf::SectionHeader> headers = std::vector<elf::SectionHeader>(1);  // the null section

  // A section whose contents are the bytes appended since `offset`.
  elf::SectionHeader& add_section(std::uint32_t name, std::uint32_t type, std::uint32_t flags, std::uint32_t offset,
                                  std::uint32_t alignment) {
    return headers.emplace_back(section_header(name, type, flags, offset, file.offset() - offset, alignment));
  }
};

// Local symbols come first, as ELF requires; sh_info of .symtab is the first global one.
struct SymbolOrder {
  std::vector<std::size_t> order;    // assembled symbols in table order
  std::vector<std::uint32_t> index;  // table index of each assembled symbol
  std::uint32_t first_global = 0;
};

SymbolOrder symbol_order(const AssembledObject& object) {
  SymbolOrder result;
  for (std::size_t i = 0; i < object.symbols.size(); ++i)
    if (object.symbols[i].binding == Binding::Local) result.order.push_back(i);
  result.first_global = static_cast<std::uint32_t>(result.order.size() + 1);
  for (std::size_t i = 0; i < object.symbols.size(); ++i)
    if (object.symbols[i].binding != Binding::Local) result.order.push_back(i);
  result.index.resize(object.symbols.size());
  for (std::size_t n = 0; n < result.order.size(); ++n)
    result.index[result.order[n]] = static_cast<std::uint32_t>(n + 1);
  return result;
}

// One ".rela<name>" section per section with relocations, against the symbol table at `symtab`.
void write_relocations(ObjectBuilder& out, const AssembledObject& object, const SymbolOrder& symbols,
                       std::uint32_t symtab) {
  for (std::size_t s = 0; s < object.sections.size(); ++s) {
    const Section& section = object.sections[s];
    if (section.relocations.empty()) continue;
    out.file.align(4);
    const std::uint32_t offset = out.file.offset();
    for (const Relocation& relocation : section.relocations) {
      elf::Rela record;
      record.r_offset = relocation.offset;
      record.r_info = elf::relocation_info(symbols.index[relocation.symbol], std::to_underlying(relocation.type));
      record.r_addend = relocation.addend;
      out.file.record(record);
    }
    auto& rela = out.add_section(out.names.add(".rela" + section.name), SHT_RELA, SHF_INFO_LINK, offset, 4);
    rela.sh_link = symtab;
    rela.sh_info = static_cast<std::uint32_t>(s + 1);
    rela.sh_entsize = sizeof(elf::Rela);
  }
}

// ".symtab" at index `symtab`, then its string table ".strtab".
void write_symbols(ObjectBuilder& out, const AssembledObject& object, const SymbolOrder& symbols,
                   std::uint32_t symtab) {
  StringTable strings;
  out.file.align(4);
  const std::uint32_t symtab_offset = out.file.offset();
  out.file.record(elf::SymbolEntry{});
  for (std::size_t i : symbols.order) {
    const Symbol& symbol = object.symbols[i];
    elf::SymbolEntry entry{};
    entry.st_name = strings.add(symbol.name);
    entry.st_value = symbol.value;
    entry.st_info = elf::SymbolEntry::info(elf_binding(symbol.binding), STT_NOTYPE);
    entry.st_other = STV_DEFAULT;
    entry.st_shndx = symbol.section ? static_cast<std::uint16_t>(*symbol.section + 1) : std::uint16_t{SHN_UNDEF};
    out.file.record(entry);
  }
  auto& table = out.add_section(out.names.add(".symtab"), SHT_SYMTAB, 0, symtab_offset, 4);
  table.sh_link = symtab + 1;
  table.sh_info = symbols.first_global;
  table.sh_entsize = sizeof(elf::SymbolEntry);

  const std::uint32_t strtab_offset = out.file.offset();
  out.file.append(strings.text());
  out.add_section(out.names.add(".strtab"), SHT_STRTAB, 0, strtab_offset, 1);
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> write_object(const AssembledObject& object) {
  ObjectBuilder out;
  out.file.record(elf::FileHeader{});  // filled in last

  // Assembled sections keep their order, at header indices 1 to n.
  for (const Section& section : object.sections) {
    out.file.align(section.alignment);
    const std::uint32_t offset = out.file.offset();
    out.file.append(section.bytes);
    out.headers.push_back(section_header(out.names.add(section.name), section.type, section.flags, offset, section.size,
                                         section.alignment));
  }
  std::size_t relocated = 0;
  for (const Section& section : object.sections) relocated += section.relocations.empty() ? 0u : 1u;
  const auto symtab = static_cast<std::uint32_t>(out.headers.size() + relocated);

  const SymbolOrder symbols = symbol_order(object);
  write_relocations(out, object, symbols, symtab);
  write_symbols(out, object, symbols, symtab);

  const std::uint32_t shstrtab_name = out.names.add(".shstrtab");
  const std::uint32_t shstrtab_offset = out.file.offset();
  out.file.append(out.names.text());
  out.add_section(shstrtab_name, SHT_STRTAB, 0, shstrtab_offset, 1);

  out.file.align(4);
  const std::size_t section_headers = out.file.size();
  for (const elf::SectionHeader& h : out.headers) out.file.record(h);
  if (out.file.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("object file is too large");

  std::vector<std::byte> bytes = out.file.take();
  const elf::FileHeader header = file_header(static_cast<std::uint32_t>(section_headers), out.headers.size());
  std::memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}

}  // namespace brelvane::minisdk
