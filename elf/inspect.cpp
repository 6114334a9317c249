// Object inspection: the identity and machine checks on the first bytes, then the object reader's
// structural checks; the summary's names are sorted as views into the object.

#include "elf/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "elf/object.hpp"

namespace brelvane {

namespace {
// The bytes up to e_machine: enough to tell what a file is before the whole header is read.
constexpr std::size_t ident_prefix = offsetof(elf::FileHeader, e_machine) + sizeof(elf::FileHeader::e_machine);
constexpr const char* not_elf32_le = "kernel object is not little-endian ELF32";

// Class and byte order are checked before the machine, so a 64-bit or big-endian file is
// reported as such whatever its machine field says.
std::expected<void, ElfError> check_identity(std::span<const std::byte> bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < ident_prefix || byte(EI_MAG0) != ELFMAG0 || byte(EI_MAG1) != ELFMAG1 || byte(EI_MAG2) != ELFMAG2 ||
      byte(EI_MAG3) != ELFMAG3 || byte(EI_CLASS) != ELFCLASS32 || byte(EI_DATA) != ELFDATA2LSB)
    return std::unexpected(ElfError::link(not_elf32_le));
  if (const auto machine = load_le<std::uint16_t>(bytes.data() + offsetof(elf::FileHeader, e_machine));
      machine != elf::colossus_machine)
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Colossus", machine)));
  return {};
}

// The names sorted as views, each copied once into its place: sorting the copies moved every
// name several times.
std::vector<std::string> sorted_names(std::vector<std::string_view>& names) {
  std::stable_sort(names.begin(), names.end());
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

std::expected<void, ElfError> check_object(std::span<const std::byte> bytes) {
  if (auto identity = check_identity(bytes); !identity) return identity;
  if (auto bad = ObjectFile::check(bytes)) return std::unexpected(std::move(*bad));
  return {};
}

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::byte> bytes) {
  if (auto identity = check_identity(bytes); !identity) return std::unexpected(identity.error());
  auto parsed = ObjectFile::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const ObjectFile& object = *parsed;

  ObjectSummary summary;
  summary.architecture = "Colossus";
  std::vector<std::string_view> defined;
  std::vector<std::string_view> undefined;
  for (const Symbol& symbol : object.symbols()) {
    const auto name = symbol.name;
    if (!name || name->empty() || symbol.type == STT_FILE) continue;
    if (symbol.is_undefined()) {
      undefined.push_back(*name);
    } else if (symbol.definition) {
      defined.push_back(*name);
    }
  }
  summary.defined_symbols = sorted_names(defined);
  summary.undefined_symbols = sorted_names(undefined);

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
