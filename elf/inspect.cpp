#include "elf/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "elf/object.hpp"

namespace brelvane {

namespace {
// The bytes up to e_machine: enough to tell what a file is before the whole header is read.
constexpr std::size_t ident_prefix = offsetof(elf::FileHeader, e_machine) + sizeof(elf::FileHeader::e_machine);
constexpr const char* not_elf32_le = "kernel object is not little-endian ELF32";
}  // namespace

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::byte> bytes) {
  // Class and byte order are checked before the machine, so a 64-bit or big-endian file is
  // reported as such whatever its machine field says.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < ident_prefix || byte(EI_MAG0) != ELFMAG0 || byte(EI_MAG1) != ELFMAG1 || byte(EI_MAG2) != ELFMAG2 ||
      byte(EI_MAG3) != ELFMAG3 || byte(EI_CLASS) != ELFCLASS32 || byte(EI_DATA) != ELFDATA2LSB)
    return std::unexpected(ElfError::link(not_elf32_le));
  if (const auto machine = load_le<std::uint16_t>(bytes.data() + offsetof(elf::FileHeader, e_machine));
      machine != elf::colossus_machine)
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Colossus", machine)));

  auto parsed = ObjectFile::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const ObjectFile& object = *parsed;

  ObjectSummary summary;
  summary.architecture = "Colossus";
  for (const Symbol& symbol : object.symbols()) {
    const auto name = symbol.name;
    if (!name || name->empty() || symbol.type == STT_FILE) continue;
    if (symbol.is_undefined()) {
      summary.undefined_symbols.emplace_back(*name);
    } else if (symbol.definition) {
      summary.defined_symbols.emplace_back(*name);
    }
  }
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const Section& section : object.sections()) {
    (void)object.for_each_relocation(section, [&](const Relocation& record) -> std::expected<void, ElfError> {
      summary.relocation_types.push_back(record.type);
      return {};
    });
    if (const auto name = object.section_name(section)) summary.sections.emplace_back(*name);
  }
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

}  // namespace brelvane
