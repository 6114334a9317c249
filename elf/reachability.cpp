#include "elf/reachability.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace brelvane {

namespace {

struct Definition {
  std::string_view name;
  std::uint64_t key;
  std::size_t order;
  SectionId id;
};

// Where a relocation's symbol leads, worked out once per symbol and link.
constexpr std::size_t not_resolved = SIZE_MAX;
constexpr std::size_t no_target = SIZE_MAX - 1;

}  // namespace

std::expected<KeptSections, ElfError> reachable_sections(std::span<const ObjectFile> objects,
                                                         std::span<const std::string_view> root_symbols) {
  // Global definitions by name; local symbols never enter.
  std::vector<Definition> definitions;
  std::size_t symbols = 0;
  for (const ObjectFile& object : objects) symbols += object.symbol_count();
  definitions.reserve(symbols);
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectFile& object = objects[o];
    for (std::size_t i = 1; i < object.symbol_count(); ++i) {
      const Symbol symbol = *object.symbol(i);
      if (!symbol.is_global() || !object.is_definition(symbol)) continue;
      const auto section = symbol.section_index();
      const auto name = object.symbol_name(symbol);
      if (section && name) definitions.push_back({*name, name_key(*name), definitions.size(), SectionId{o, *section}});
    }
  }
  if (const auto repeat = sort_and_find_repeat(definitions))
    return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *repeat)));
  const auto defined = [&](std::string_view name) -> const Definition* {
    const std::uint64_t key = name_key(name);
    const auto found = std::lower_bound(definitions.begin(), definitions.end(), name,
                                        [&](const Definition& d, std::string_view n) { return name_less(d, key, n); });
    return found != definitions.end() && found->name == name ? &*found : nullptr;
  };

  std::vector<SectionId> pending;
  pending.reserve(root_symbols.size() + 16);
  for (const std::string_view root : root_symbols) {
    const Definition* found = defined(root);
    if (found == nullptr) return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", root)));
    pending.push_back(found->id);
  }

  KeptSections kept(objects);
  std::vector<std::vector<SectionId>> targets(objects.size());
  while (!pending.empty()) {
    const SectionId id = pending.back();
    pending.pop_back();
    if (kept.contains(id)) continue;
    const ObjectFile& object = objects[id.object_index];
    const auto section = object.section(id.section_index);
    if (!section) return std::unexpected(section.error());
    kept.insert(id);
    auto& resolved = targets[id.object_index];
    if (resolved.empty()) resolved.assign(object.symbol_count(), SectionId{not_resolved, 0});
    auto walked = object.for_each_relocation(**section, [&](const Relocation& record) -> std::expected<void, ElfError> {
      if (record.symbol == 0) return {};
      if (record.symbol < resolved.size() && resolved[record.symbol].object_index != not_resolved) {
        const SectionId target = resolved[record.symbol];
        if (target.object_index != no_target && !kept.contains(target)) pending.push_back(target);
        return {};
      }
      const auto symbol = object.symbol(record.symbol);
      if (!symbol) return std::unexpected(symbol.error());
      SectionId target{no_target, 0};
      if (const auto index = symbol->section_index()) {
        target = {id.object_index, *index};
      } else {
        const auto name = object.required_symbol_name(*symbol);
        if (!name) return std::unexpected(name.error());
        if (const Definition* found = defined(*name)) target = found->id;
      }
      resolved[record.symbol] = target;
      if (target.object_index != no_target && !kept.contains(target)) pending.push_back(target);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  return kept;
}

}  // namespace brelvane
