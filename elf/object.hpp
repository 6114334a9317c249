#pragma once
// A zero-copy reader of relocatable ELF32 little-endian objects. It views the caller's bytes,
// validates the header, the section table and the tables it relies on once when it is parsed,
// and reads every field with bounds-checked, alignment-free little-endian loads. Symbols are
// decoded when the object is parsed, relocation records on demand; only compressed section
// contents are copied.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "elf/error.hpp"
#include "elf/format/elf32.hpp"
#include "support/assert.hpp"

namespace brelvane {

enum class SectionKind : std::uint8_t {
  Code,
  ThreadLocalData,
  WritableData,
  ReadOnlyStrings,
  ReadOnlyData,
  ZeroData,
  ThreadLocalZeroData,
  Other,
};

// Only these kinds ever occupy tile memory.
constexpr bool is_loadable(SectionKind kind) {
  return kind == SectionKind::Code || kind == SectionKind::WritableData || kind == SectionKind::ReadOnlyStrings ||
         kind == SectionKind::ReadOnlyData || kind == SectionKind::ZeroData;
}

SectionKind classify_section(std::uint32_t type, std::uint32_t flags);

struct Section {
  std::uint32_t index = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t alignment = 0;
  std::uint32_t entry_size = 0;
  SectionKind kind = SectionKind::Other;
  // The relocation sections that patch this section form a chain in section-header order;
  // 0 ends it (the null section never holds relocations).
  std::uint32_t first_relocations = 0;
  std::uint32_t last_relocations = 0;
  std::uint32_t next_relocations = 0;
};

struct Relocation {
  std::uint32_t offset = 0;  // relative to the start of the patched section
  std::uint32_t symbol = 0;  // symbol index; 0 means no symbol
  std::uint32_t type = 0;
  std::int64_t addend = 0;  // explicit addend of a RELA record, 0 for REL
};

// The records of one REL or RELA table. The object checked when it was parsed that the table lies
// inside the file and holds whole records, so reading a record needs no further check.
class RelocationTable {
 public:
  RelocationTable(std::span<const std::byte> bytes, bool rela)
      : data_(bytes.data()), count_(bytes.size() / record_size(rela)), entry_(record_size(rela)) {}

  static constexpr std::size_t record_size(bool rela) { return rela ? sizeof(elf::Rela) : sizeof(elf::Rel); }

  std::size_t size() const { return count_; }
  bool rela() const { return entry_ == sizeof(elf::Rela); }

  // Record `k`, for k below size().
  Relocation operator[](std::size_t k) const { return rela() ? record<true>(k) : record<false>(k); }
  // The same where the caller already knows the record size, so that a loop can be made for each.
  template <bool Rela>
  Relocation record(std::size_t k) const {
    // Field by field rather than through a copy of the record: the link's hottest loop reads
    // these, and the compiler keeps loads of single fields in registers more reliably.
    BRELVANE_ASSERT(k < count_ && rela() == Rela, "record k below size(), of the table's own record size");
    using Record = std::conditional_t<Rela, elf::Rela, elf::Rel>;
    const std::byte* at = data_ + k * sizeof(Record);
    const auto info = load_le<std::uint32_t>(at + offsetof(Record, r_info));
    std::int64_t addend = 0;
    if constexpr (Rela) addend = load_le<std::int32_t>(at + offsetof(elf::Rela, r_addend));
    return {load_le<std::uint32_t>(at + offsetof(Record, r_offset)), elf::relocation_symbol(info),
            elf::relocation_type(info), addend};
  }

 private:
  const std::byte* data_;
  std::size_t count_;
  std::size_t entry_;
};

// Where a symbol lives, derived from st_shndx (and the extended index table).
enum class SymbolPlace : std::uint8_t { Undefined, None, Absolute, Common, Section, Unknown };

// A symbol's name, or none when it cannot be read: a view into the string table kept in 16 bytes
// (an optional view takes 24), read like std::optional<std::string_view>. The symbol array of a
// big object is tens of megabytes, every byte of it fresh memory to be zeroed and written.
class SymbolName {
 public:
  SymbolName() = default;
  SymbolName(std::optional<std::string_view> name)  // NOLINT: reads as the optional it stands for
      : data_(name ? name->data() : nullptr), size_(name ? static_cast<std::uint32_t>(name->size()) : 0) {}

  explicit operator bool() const { return data_ != nullptr; }
  std::string_view operator*() const { return {data_, size_}; }
  // So that `name->empty()` reads as it does on an optional view.
  struct Arrow {
    std::string_view view;
    const std::string_view* operator->() const { return &view; }
  };
  Arrow operator->() const { return {**this}; }

 private:
  const char* data_ = nullptr;  // null: no readable name
  std::uint32_t size_ = 0;      // a name lies inside a section, whose size is 32 bits
};

struct Symbol {
  std::uint32_t index = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t value = 0;
  std::uint8_t binding = 0;
  std::uint8_t type = 0;
  std::uint16_t shndx = 0;
  SymbolPlace place = SymbolPlace::Unknown;
  bool definition = false;    // a named object, function or label with a section
  std::uint32_t section = 0;  // the section index when `place` is Section
  SymbolName name;            // empty when the name cannot be read

  bool is_local() const;
  bool is_global() const { return !is_local(); }
  bool is_undefined() const { return shndx == 0; }
  bool is_absolute() const { return place == SymbolPlace::Absolute; }
  std::optional<std::uint32_t> section_index() const {
    if (place == SymbolPlace::Section) return section;
    return std::nullopt;
  }
};

class ObjectFile {
 public:
  // Validates the header, the section table, the symbol table and the relocation sections that
  // apply to it. The object views `bytes`, which must outlive it.
  static std::expected<ObjectFile, ObjectError> parse(std::span<const std::byte> bytes);
  // What `parse` checks, without decoding the symbols: the same failure, or none. Decoding never
  // fails (an unreadable name only leaves the symbol without one).
  static std::optional<ObjectError> check(std::span<const std::byte> bytes);

  // Sections without the null section, in section-header order.
  std::span<const Section> sections() const {
    return sections_.empty() ? std::span<const Section>{} : std::span<const Section>(sections_).subspan(1);
  }
  // Number of section-header entries, the null section included.
  std::size_t section_count() const { return sections_.size(); }
  std::expected<const Section*, ObjectError> section(std::size_t index) const;
  std::optional<std::string_view> section_name(const Section& section) const;

  // The section's bytes: a view of the file, or of `scratch` when they had to be decompressed.
  std::expected<std::span<const std::byte>, ObjectError> contents(const Section& section,
                                                                  std::vector<std::byte>& scratch) const;

  // Number of symbol-table entries, the null symbol included; indices 1 to count - 1 exist.
  std::size_t symbol_count() const { return symbols_.size(); }
  // Symbols without the null symbol, in table order; each was decoded, and its name read, once
  // when the object was parsed, so that the several passes of a link over them are array reads.
  std::span<const Symbol> symbols() const {
    return symbols_.empty() ? std::span<const Symbol>{} : std::span<const Symbol>(symbols_).subspan(1);
  }
  std::expected<Symbol, ObjectError> symbol(std::size_t index) const {
    if (index == 0 || index >= symbols_.size()) return std::unexpected(symbol_out_of_range(index));
    return symbols_[index];
  }
  // The name where the caller cannot do without it: unreadable is a defect.
  std::expected<std::string_view, ObjectError> required_symbol_name(const Symbol& symbol) const;

  bool has_relocations(const Section& section) const { return section.first_relocations != 0; }

  // Calls `visit(RelocationTable)` for every relocation table that patches `section`, in
  // section-header order; stops at the first failure that `visit` returns (any
  // std::expected<void, E>).
  template <class Visit>
  auto for_each_relocation_table(const Section& section, Visit&& visit) const
      -> decltype(visit(std::declval<RelocationTable>())) {
    for (std::uint32_t r = section.first_relocations; r != 0; r = sections_[r].next_relocations) {
      const Section& table = sections_[r];
      if (auto result = visit(RelocationTable(bytes_.subspan(table.offset, table.size), table.type == SHT_RELA));
          !result)
        return result;
    }
    return {};
  }

  // Calls `visit(const Relocation&)` for every relocation record of `section` in order; stops at
  // the first failure that `visit` returns (any std::expected<void, E>).
  template <class Visit>
  auto for_each_relocation(const Section& section, Visit&& visit) const -> decltype(visit(Relocation{})) {
    return for_each_relocation_table(section, [&](const RelocationTable& table) -> decltype(visit(Relocation{})) {
      for (std::size_t k = 0; k < table.size(); ++k)
        if (auto result = visit(table[k]); !result) return result;
      return {};
    });
  }

 private:
  explicit ObjectFile(std::span<const std::byte> bytes) : bytes_(bytes) {}

  // Where the section-header table lies, with the counts from section 0 applied.
  struct SectionTable {
    std::uint32_t offset = 0;
    std::uint64_t count = 0;  // 0: no sections
    std::uint32_t names = 0;  // index of the section-name string table
  };
  // The passes of `parse`, in order: all but the last are `check`'s.
  static std::expected<ObjectFile, ObjectError> read_structure(std::span<const std::byte> bytes);
  static std::optional<ObjectError> check_identity(std::span<const std::byte> bytes);
  static std::expected<SectionTable, ObjectError> find_section_table(std::span<const std::byte> bytes);
  std::optional<ObjectError> read_sections(const SectionTable& table);
  std::optional<ObjectError> attach_tables();
  void decode_symbols();

  std::optional<std::string_view> string_at(std::uint32_t table, std::uint32_t offset) const;
  // Fills `sym`, a default Symbol, in place.
  void decode_symbol(std::size_t index, Symbol& sym) const;
  [[gnu::cold]] ObjectError symbol_out_of_range(std::size_t index) const;

  std::span<const std::byte> bytes_;
  std::vector<Section> sections_;
  std::uint32_t names_ = 0;   // section-name string table, 0 when there is none
  std::uint32_t symtab_ = 0;  // symbol table, 0 when there is none
  std::uint32_t symtab_offset_ = 0;
  std::uint32_t symbol_names_ = 0;  // symbol string table
  std::uint32_t xindex_ = 0;        // extended section-index table, 0 when there is none
  std::vector<Symbol> symbols_;     // the null symbol included; empty without a symbol table
};

}  // namespace brelvane
