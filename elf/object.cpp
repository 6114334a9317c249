#include "elf/object.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "support/shared_library.hpp"

namespace brelvane {

namespace {

constexpr std::size_t header_size = sizeof(elf::FileHeader);
constexpr std::size_t section_header_size = sizeof(elf::SectionHeader);
constexpr std::size_t symbol_size = sizeof(elf::SymbolEntry);
constexpr std::size_t compression_header_size = sizeof(elf::CompressionHeader);
// zlib never compresses better than about 1032 to 1; a larger claim is a corrupt header, and
// refusing it keeps a hostile file from making us allocate gigabytes.
constexpr std::uint64_t max_inflation = 1032;

ObjectError defect(std::string text) { return ObjectError{std::move(text)}; }

bool has(std::uint32_t flags, std::uint32_t bit) { return (flags & bit) != 0; }

// zlib's one-shot inflation, from the system's zlib, which is loaded when the first compressed
// section is read: objects seldom have one, and linking zlib would load it into every build.
using Uncompress = int (*)(Bytef*, uLongf*, const Bytef*, uLong);

std::expected<Uncompress, std::string> load_uncompress() {
  constexpr const char* library_name = "libz.so.1";
  auto library = open_shared_library(library_name);
  if (!library) return std::unexpected(library.error());
  Uncompress function = nullptr;
  if (!bind_function(*library, function, "uncompress")) {
    return std::unexpected(fmt::format("{} lacks uncompress", library_name));
  }
  return function;
}

const std::expected<Uncompress, std::string>& uncompress_function() {
  static const std::expected<Uncompress, std::string> loaded = load_uncompress();
  return loaded;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Names are nearly always ASCII: eight bytes at a time while no byte has its top bit set.
    std::uint64_t word = 0;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Fills `s` in place: building a temporary and copying it costs more than the decoding.
void decode_section(std::span<const std::byte> bytes, std::size_t at, std::uint32_t index, Section& s) {
  const auto header = elf::read_record<elf::SectionHeader>(bytes, at);
  s.index = index;
  s.name_offset = header.sh_name;
  s.type = header.sh_type;
  s.flags = header.sh_flags;
  s.offset = header.sh_offset;
  s.size = header.sh_size;
  s.link = header.sh_link;
  s.info = header.sh_info;
  s.alignment = header.sh_addralign;
  s.entry_size = header.sh_entsize;
  s.kind = classify_section(s.type, s.flags);
}

// A table section must have the record size it claims (0 is tolerated as "unspecified") and
// hold whole records.
std::optional<ObjectError> check_table(const Section& s, std::size_t record, std::string_view what) {
  if (s.entry_size != 0 && s.entry_size != record)
    return defect(fmt::format("section {}: {} entry size {} is not {}", s.index, what, s.entry_size, record));
  if (s.size % record != 0)
    return defect(fmt::format("section {}: {} size {} is not a multiple of {}", s.index, what, s.size, record));
  if (has(s.flags, SHF_COMPRESSED)) return defect(fmt::format("section {}: {} is compressed", s.index, what));
  return std::nullopt;
}

// Defined in a real section, as an object, a function, or an untyped symbol other than a local
// "$" label (a local one whose name cannot be read counts).
bool is_definition_of(const Symbol& symbol) {
  const bool reserved = symbol.shndx >= SHN_LORESERVE && symbol.shndx != SHN_XINDEX;
  if (symbol.shndx == SHN_UNDEF || reserved) return false;
  if (symbol.type == STT_OBJECT || symbol.type == STT_FUNC) return true;
  if (symbol.type != STT_NOTYPE) return false;
  if (symbol.binding != STB_LOCAL) return true;
  return !symbol.name || !symbol.name->starts_with('$');
}

}  // namespace

SectionKind classify_section(std::uint32_t type, std::uint32_t flags) {
  if (type == SHT_PROGBITS && has(flags, SHF_ALLOC)) {
    if (has(flags, SHF_EXECINSTR)) return SectionKind::Code;
    if (has(flags, SHF_TLS)) return SectionKind::ThreadLocalData;
    if (has(flags, SHF_WRITE)) return SectionKind::WritableData;
    if (has(flags, SHF_STRINGS)) return SectionKind::ReadOnlyStrings;
    return SectionKind::ReadOnlyData;
  }
  if (type == SHT_NOBITS) return has(flags, SHF_TLS) ? SectionKind::ThreadLocalZeroData : SectionKind::ZeroData;
  return SectionKind::Other;
}

// The array of a million symbols is 40 MB; a wider record is that much more fresh memory.
static_assert(sizeof(Symbol) <= 40);

bool Symbol::is_local() const { return binding == STB_LOCAL; }

// Parsing checks the object in passes, each before anything relies on what it checks: the
// identity of the file, the section table, the relocation tables (and the extended index table)
// that refer to the symbol table, and last the symbols themselves.
std::expected<ObjectFile, ObjectError> ObjectFile::read_structure(std::span<const std::byte> bytes) {
  if (auto bad = check_identity(bytes)) return std::unexpected(*bad);
  const auto table = find_section_table(bytes);
  if (!table) return std::unexpected(table.error());
  ObjectFile object(bytes);
  if (table->count == 0) return object;  // no section table: nothing to see
  if (auto bad = object.read_sections(*table)) return std::unexpected(*bad);
  if (auto bad = object.attach_tables()) return std::unexpected(*bad);
  return object;
}

std::expected<ObjectFile, ObjectError> ObjectFile::parse(std::span<const std::byte> bytes) {
  auto object = read_structure(bytes);
  if (object) object->decode_symbols();
  return object;
}

std::optional<ObjectError> ObjectFile::check(std::span<const std::byte> bytes) {
  auto object = read_structure(bytes);
  if (!object) return std::move(object.error());
  return std::nullopt;
}

std::optional<ObjectError> ObjectFile::check_identity(std::span<const std::byte> bytes) {
  if (bytes.size() < header_size)
    return defect(fmt::format("file of {} bytes is too short for an ELF32 header", bytes.size()));
  const auto header = elf::read_record<elf::FileHeader>(bytes, 0);
  const auto* ident = header.e_ident;
  if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 || ident[EI_MAG3] != ELFMAG3)
    return defect("file does not start with the ELF magic");
  if (ident[EI_CLASS] != ELFCLASS32) return defect("file is not ELF32");
  if (ident[EI_DATA] != ELFDATA2LSB) return defect("file is not little-endian");
  return std::nullopt;
}

// Where the section table lies and how many entries it has; a count of 0 when there is none.
auto ObjectFile::find_section_table(std::span<const std::byte> bytes) -> std::expected<SectionTable, ObjectError> {
  const auto header = elf::read_record<elf::FileHeader>(bytes, 0);
  SectionTable table{header.e_shoff, header.e_shnum, header.e_shstrndx};
  if (table.offset == 0) return SectionTable{};
  if (header.e_shentsize != section_header_size)
    return std::unexpected(
        defect(fmt::format("section header entry size {} is not 40", std::uint16_t{header.e_shentsize})));
  if (table.offset > bytes.size() || bytes.size() - table.offset < section_header_size)
    return std::unexpected(defect(fmt::format("section header table at offset 0x{:x} lies outside the file of {} bytes",
                                              table.offset, bytes.size())));
  // Section 0 carries the real count and name-table index when they do not fit the header: e_shnum
  // and e_shstrndx are 16 bits wide.
  const auto first = elf::read_record<elf::SectionHeader>(bytes, table.offset);
  if (table.count == 0) table.count = first.sh_size;
  if (table.names == SHN_XINDEX) table.names = first.sh_link;
  if (table.count == 0) return table;
  if ((bytes.size() - table.offset) / section_header_size < table.count)
    return std::unexpected(
        defect(fmt::format("section header table at offset 0x{:x} with {} entries lies outside the file of {} bytes",
                           table.offset, table.count, bytes.size())));
  return table;
}

// Decodes every section header; checks that contents lie inside the file and that there is at
// most one symbol table, whose string table exists.
std::optional<ObjectError> ObjectFile::read_sections(const SectionTable& table) {
  const auto count = static_cast<std::uint32_t>(table.count);  // the table fits the file
  sections_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Section& s = sections_.emplace_back();
    decode_section(bytes_, table.offset + std::size_t{i} * section_header_size, i, s);
    if (i == 0) continue;
    if (s.type != SHT_NOBITS && s.type != SHT_NULL && (s.offset > bytes_.size() || bytes_.size() - s.offset < s.size))
      return defect(
          fmt::format("section {}: contents at offset 0x{:x} with size 0x{:x} lie outside the file of {} bytes", i,
                      s.offset, s.size, bytes_.size()));
    if (s.type != SHT_SYMTAB) continue;
    if (symtab_ != 0) return defect(fmt::format("sections {} and {} are both symbol tables", symtab_, i));
    if (auto bad = check_table(s, symbol_size, "symbol table")) return bad;
    if (s.link == 0 || s.link >= count)
      return defect(fmt::format("section {}: symbol string table index {} is out of range", i, s.link));
    symtab_ = i;
  }
  if (table.names >= count)
    return defect(fmt::format("section name string table index {} is out of range", table.names));
  names_ = table.names;
  return std::nullopt;
}

// Relocation tables and the extended index table: both refer to the symbol table, and only
// those against it are ours. Each relocation table joins the chain of the section it patches.
std::optional<ObjectError> ObjectFile::attach_tables() {
  const std::size_t count = sections_.size();
  for (std::uint32_t i = 1; i < count; ++i) {
    Section& s = sections_[i];
    if (s.type == SHT_REL || s.type == SHT_RELA) {
      if (s.link >= count) return defect(fmt::format("section {}: symbol table index {} is out of range", i, s.link));
      if (symtab_ == 0 || s.link != symtab_) continue;
      if (auto bad = check_table(s, RelocationTable::record_size(s.type == SHT_RELA), "relocation table")) return bad;
      if (s.info == 0 || s.info >= count)
        return defect(fmt::format("section {}: relocated section index {} is out of range", i, s.info));
      Section& target = sections_[s.info];
      if (target.first_relocations == 0) {
        target.first_relocations = i;
      } else {
        sections_[target.last_relocations].next_relocations = i;
      }
      target.last_relocations = i;
    } else if (s.type == SHT_SYMTAB_SHNDX && symtab_ != 0 && s.link == symtab_) {
      if (xindex_ != 0)
        return defect(fmt::format("sections {} and {} are both extended section index tables", xindex_, i));
      if (auto bad = check_table(s, sizeof(std::uint32_t), "extended section index table")) return bad;
      xindex_ = i;
    }
  }
  return std::nullopt;
}

void ObjectFile::decode_symbols() {
  if (symtab_ == 0) return;
  const Section& table = sections_[symtab_];
  symtab_offset_ = table.offset;
  symbol_names_ = table.link;
  // Each symbol is made and decoded in one pass: a resize first would write the whole array
  // (48 MB for 1,000,000 labels) once more before the decoding writes it.
  const std::size_t count = table.size / symbol_size;
  symbols_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Symbol& symbol = symbols_.emplace_back();
    if (i != 0) decode_symbol(i, symbol);
  }
}

std::expected<const Section*, ObjectError> ObjectFile::section(std::size_t index) const {
  if (index == 0 || index >= sections_.size())
    return std::unexpected(
        defect(fmt::format("section index {} is out of range ({} sections)", index, sections_.size())));
  return &sections_[index];
}

std::optional<std::string_view> ObjectFile::string_at(std::uint32_t table, std::uint32_t offset) const {
  if (table == 0 || table >= sections_.size()) return std::nullopt;
  const Section& s = sections_[table];
  if (s.type == SHT_NOBITS || s.type == SHT_NULL || has(s.flags, SHF_COMPRESSED) || offset >= s.size)
    return std::nullopt;
  const auto* start = reinterpret_cast<const char*>(bytes_.data()) + s.offset + offset;
  const auto* end = static_cast<const char*>(std::memchr(start, '\0', s.size - offset));
  if (end == nullptr) return std::nullopt;  // unterminated: the name runs past its table
  const std::string_view text(start, static_cast<std::size_t>(end - start));
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string_view> ObjectFile::section_name(const Section& section) const {
  return string_at(names_, section.name_offset);
}

std::expected<std::span<const std::byte>, ObjectError> ObjectFile::contents(const Section& section,
                                                                            std::vector<std::byte>& scratch) const {
  if (section.type == SHT_NOBITS || section.type == SHT_NULL) return std::span<const std::byte>{};
  const auto raw = bytes_.subspan(section.offset, section.size);
  if (!has(section.flags, SHF_COMPRESSED)) return raw;

  if (raw.size() < compression_header_size)
    return std::unexpected(
        defect(fmt::format("section {}: compressed contents are shorter than their header", section.index)));
  const auto header = elf::read_record<elf::CompressionHeader>(raw, 0);
  const std::uint32_t type = header.ch_type;
  const std::uint32_t size = header.ch_size;
  if (type != ELFCOMPRESS_ZLIB)
    return std::unexpected(defect(fmt::format("section {}: unsupported compression type {}", section.index, type)));
  const auto packed = raw.subspan(compression_header_size);
  if (size > packed.size() * max_inflation + 64)
    return std::unexpected(defect(fmt::format("section {}: decompressed size {} is implausible for {} bytes",
                                              section.index, size, packed.size())));
  const auto& uncompress = uncompress_function();
  if (!uncompress) {
    return std::unexpected(
        defect(fmt::format("section {}: compressed contents cannot be read: {}", section.index, uncompress.error())));
  }
  scratch.resize(size);
  uLongf produced = size;
  const int status = (*uncompress)(reinterpret_cast<Bytef*>(scratch.data()), &produced,
                                   reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
  if (status != Z_OK || produced != size)
    return std::unexpected(defect(fmt::format("section {}: compressed contents are corrupt", section.index)));
  return std::span<const std::byte>(scratch);
}

ObjectError ObjectFile::symbol_out_of_range(std::size_t index) const {
  return defect(fmt::format("symbol index {} is out of range ({} symbols)", index, symbols_.size()));
}

void ObjectFile::decode_symbol(std::size_t index, Symbol& sym) const {
  const auto entry = elf::read_record<elf::SymbolEntry>(bytes_, symtab_offset_ + index * symbol_size);
  sym.index = static_cast<std::uint32_t>(index);
  sym.name_offset = entry.st_name;
  sym.value = entry.st_value;
  sym.binding = entry.binding();
  sym.type = entry.type();
  sym.shndx = entry.st_shndx;

  if (sym.shndx == SHN_UNDEF) {
    sym.place = SymbolPlace::Undefined;
  } else if (sym.shndx == SHN_ABS) {
    sym.place = sym.type == STT_FILE ? SymbolPlace::None : SymbolPlace::Absolute;
  } else if (sym.shndx == SHN_COMMON) {
    sym.place = SymbolPlace::Common;
  } else if (sym.shndx == SHN_XINDEX) {
    const Section* table = xindex_ != 0 ? &sections_[xindex_] : nullptr;
    if (table == nullptr || index >= table->size / sizeof(std::uint32_t)) {
      sym.place = SymbolPlace::Unknown;
    } else {
      sym.section = load_le<std::uint32_t>(bytes_.data() + table->offset + index * sizeof(std::uint32_t));
      sym.place = sym.section == 0 ? SymbolPlace::None : SymbolPlace::Section;
    }
  } else if (sym.shndx >= SHN_LORESERVE) {
    sym.place = SymbolPlace::Unknown;
  } else {
    sym.place = SymbolPlace::Section;
    sym.section = sym.shndx;
  }
  sym.name = string_at(symbol_names_, sym.name_offset);
  sym.definition = is_definition_of(sym);
}

std::expected<std::string_view, ObjectError> ObjectFile::required_symbol_name(const Symbol& symbol) const {
  if (symbol.name) return *symbol.name;
  return std::unexpected(
      defect(fmt::format("symbol {}: name at offset {} cannot be read", symbol.index, symbol.name_offset)));
}

}  // namespace brelvane
