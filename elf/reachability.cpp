#include "elf/reachability.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace brelvane {

std::expected<KeptSections, ElfError> reachable_sections(std::span<const ObjectFile> objects,
                                                         std::span<const std::string_view> root_symbols) {
  // Global definitions by name; local symbols never enter.
  std::unordered_map<std::string_view, SectionId> definitions;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectFile& object = objects[o];
    for (std::size_t i = 1; i < object.symbol_count(); ++i) {
      const Symbol symbol = *object.symbol(i);
      if (!symbol.is_global() || !object.is_definition(symbol)) continue;
      const auto section = symbol.section_index();
      const auto name = object.symbol_name(symbol);
      if (!section || !name) continue;
      if (!definitions.try_emplace(*name, SectionId{o, *section}).second)
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *name)));
    }
  }

  std::vector<SectionId> pending;
  pending.reserve(root_symbols.size());
  for (const std::string_view root : root_symbols) {
    const auto found = definitions.find(root);
    if (found == definitions.end())
      return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", root)));
    pending.push_back(found->second);
  }

  KeptSections kept(objects);
  while (!pending.empty()) {
    const SectionId id = pending.back();
    pending.pop_back();
    if (kept.contains(id)) continue;
    const ObjectFile& object = objects[id.object_index];
    const auto section = object.section(id.section_index);
    if (!section) return std::unexpected(section.error());
    kept.insert(id);
    auto walked = object.for_each_relocation(**section, [&](const Relocation& record) -> std::expected<void, ElfError> {
      if (record.symbol == 0) return {};
      const auto symbol = object.symbol(record.symbol);
      if (!symbol) return std::unexpected(symbol.error());
      if (const auto target = symbol->section_index()) {
        pending.push_back({id.object_index, *target});
        return {};
      }
      const auto name = object.required_symbol_name(*symbol);
      if (!name) return std::unexpected(name.error());
      if (const auto found = definitions.find(*name); found != definitions.end()) pending.push_back(found->second);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  return kept;
}

}  // namespace brelvane
