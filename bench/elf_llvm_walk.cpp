// The peer: LLVM's ELF reader opening an object and walking its sections, symbols and
// relocation records, reading every field that a link needs.
#include <llvm/Object/ELF.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace brelvane::bench {

std::uint64_t llvm_walk(std::span<const std::byte> bytes) {
  auto file = llvm::cantFail(
      llvm::object::ELF32LEFile::create(llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  std::uint64_t sum = 0;
  const auto sections = llvm::cantFail(file.sections());
  for (const auto& section : sections) {
    sum += llvm::cantFail(file.getSectionName(section)).size();
    if (section.sh_type == llvm::ELF::SHT_SYMTAB) {
      const auto strings = llvm::cantFail(file.getStringTableForSymtab(section, sections));
      for (const auto& symbol : llvm::cantFail(file.symbols(&section)))
        sum += llvm::cantFail(symbol.getName(strings)).size() + symbol.st_value + symbol.st_shndx;
    } else if (section.sh_type == llvm::ELF::SHT_RELA) {
      for (const auto& record : llvm::cantFail(file.relas(section)))
        sum += record.r_offset + record.getType(false) + record.getSymbol(false) +
               static_cast<std::uint64_t>(record.r_addend);
    }
  }
  return sum;
}

}  // namespace brelvane::bench
