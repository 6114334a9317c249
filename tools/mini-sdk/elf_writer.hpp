#pragma once
// Writes an assembled object as a relocatable ELF32 little-endian file for the Colossus machine:
// the assembled sections, one ".rela<name>" section per section with relocations, ".symtab"
// (local symbols first), ".strtab" and ".shstrtab". No program headers: the linker places it.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "tools/mini-sdk/assembler.hpp"

namespace brelvane::minisdk {

// Fails only when the file would not fit the 32-bit offsets of ELF32.
std::expected<std::vector<std::byte>, std::string> write_object(const AssembledObject& object);

}  // namespace brelvane::minisdk
