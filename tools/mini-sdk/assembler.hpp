#pragma once
// The stand-in SDK's assembler: turns the small IPU21 assembly language (README.md beside this
// file) into an in-memory relocatable object: sections with their bytes, symbols and RELA
// relocations. Addresses are unknown here, because the tile linker places the sections, so every
// symbol operand, even a label of the same file, becomes a relocation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf/format/elf32.hpp"

namespace brelvane::minisdk {

// Data directives ask for the relocation type of their width (Byte, Half, Word, Quad); an
// instruction's relocated operand for the type of its field: Immediate20 for the 20-bit immediate
// (setzi), WordAddress19 for a target (brz, call).
struct Relocation {
  std::uint32_t offset = 0;  // within the section
  std::size_t symbol = 0;    // index into AssembledObject::symbols
  elf::RelocationType type = elf::RelocationType::None;
  std::int32_t addend = 0;
};

struct Section {
  std::string name;
  std::uint32_t type = 0;   // SHT_PROGBITS or SHT_NOBITS
  std::uint32_t flags = 0;  // SHF_ALLOC, SHF_EXECINSTR, SHF_WRITE
  std::uint32_t alignment = 1;
  std::uint32_t size = 0;        // equals bytes.size() unless the section holds no file bytes
  std::vector<std::byte> bytes;  // empty for SHT_NOBITS
  std::vector<Relocation> relocations;
};

enum class Binding { Local, Global, Weak };

struct Symbol {
  std::string name;
  Binding binding = Binding::Local;
  std::optional<std::size_t> section;  // index into AssembledObject::sections; empty when undefined
  std::uint32_t value = 0;             // offset within the section
};

// Symbols in order of first mention; undefined symbols are always global or weak.
struct AssembledObject {
  std::vector<Section> sections;
  std::vector<Symbol> symbols;
};

struct AsmError {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string text;

  // "file:line:column: text"
  std::string message() const;
  std::vector<std::string> causes() const { return {}; }
};

// Assembles a whole source; `file` names it in error messages. Stops at the first error.
std::expected<AssembledObject, AsmError> assemble(std::string_view source, std::string_view file);

}  // namespace brelvane::minisdk
