#include "elf/reachability.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace brelvane {

namespace {

// Global definitions by name: open addressing with linear probing in one allocation, filled in
// walk order so that the first failed insertion is the first repeated name.
class DefinitionTable {
 public:
  explicit DefinitionTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
  }

  bool insert(std::string_view name, SectionId id) {
    for (std::size_t i = hash(name);; ++i) {
      Slot& slot = slots_[i & (slots_.size() - 1)];
      if (!slot.used) {
        slot = {name, id, true};
        return true;
      }
      if (slot.name == name) return false;
    }
  }

  const SectionId* find(std::string_view name) const {
    for (std::size_t i = hash(name);; ++i) {
      const Slot& slot = slots_[i & (slots_.size() - 1)];
      if (!slot.used) return nullptr;
      if (slot.name == name) return &slot.id;
    }
  }

 private:
  struct Slot {
    std::string_view name;
    SectionId id{0, 0};
    bool used = false;
  };

  // Eight bytes at a time: runtime names are long and share their first sixteen bytes.
  static std::size_t hash(std::string_view name) {
    std::uint64_t h = name.size() * 0x9E3779B97F4A7C15;
    std::size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, name.data() + at, 8);
      h = (h ^ chunk) * 0xFF51AFD7ED558CCD;
      h ^= h >> 32;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, name.data() + at, name.size() - at);
    h ^= tail;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCD;  // a full avalanche, so the low bits index well
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53;
    return static_cast<std::size_t>(h ^ (h >> 33));
  }

  std::vector<Slot> slots_;
};

// Where a relocation's symbol leads, worked out once per symbol and link. `no_target` also marks
// a symbol whose target is already kept: the kept set only grows, so its later records have
// nothing left to add.
constexpr std::size_t not_resolved = SIZE_MAX;
constexpr std::size_t no_target = SIZE_MAX - 1;

// Pushes the target of every record of `table` that is not kept yet, in record order. Most
// records name a symbol already settled, which costs one load; `resolve` settles a new one.
template <class Resolve>
std::expected<void, ElfError> follow_records(RelocationTable table, std::span<SectionId> resolved,
                                             const KeptSections& kept, std::vector<SectionId>& pending,
                                             const Resolve& resolve) {
  for (std::size_t k = 0, count = table.size(); k < count; ++k) {
    const std::uint32_t symbol = table.symbol(k);
    if (symbol == 0) continue;
    SectionId target{not_resolved, 0};
    if (symbol < resolved.size()) target = resolved[symbol];
    if (target.object_index == no_target) continue;
    if (target.object_index == not_resolved) [[unlikely]] {
      const auto found = resolve(symbol);
      if (!found) return std::unexpected(found.error());
      target = resolved[symbol] = *found;
      if (target.object_index == no_target) continue;
    }
    if (kept.contains(target)) {
      resolved[symbol].object_index = no_target;
    } else {
      pending.push_back(target);
    }
  }
  return {};
}

}  // namespace

std::expected<KeptSections, ElfError> reachable_sections(std::span<const ObjectFile> objects,
                                                         std::span<const std::string_view> root_symbols) {
  // Global definitions by name; local symbols never enter.
  std::size_t symbols = 0;
  for (const ObjectFile& object : objects) symbols += object.symbol_count();
  DefinitionTable definitions(symbols);
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectFile& object = objects[o];
    for (std::size_t i = 1; i < object.symbol_count(); ++i) {
      const Symbol symbol = *object.symbol(i);
      if (!symbol.is_global() || !object.is_definition(symbol)) continue;
      const auto section = symbol.section_index();
      const auto name = object.symbol_name(symbol);
      if (section && name && !definitions.insert(*name, SectionId{o, *section}))
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *name)));
    }
  }

  std::vector<SectionId> pending;
  pending.reserve(root_symbols.size() + 16);
  for (const std::string_view root : root_symbols) {
    const SectionId* found = definitions.find(root);
    if (found == nullptr) return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", root)));
    pending.push_back(*found);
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
    // Where a symbol leads the first time a record names it; an ObjectError when that cannot be
    // read.
    const auto resolve = [&](std::uint32_t index) -> std::expected<SectionId, ElfError> {
      const auto symbol = object.symbol(index);
      if (!symbol) return std::unexpected(symbol.error());
      if (const auto section_index = symbol->section_index()) return SectionId{id.object_index, *section_index};
      const auto name = object.required_symbol_name(*symbol);
      if (!name) return std::unexpected(name.error());
      if (const SectionId* found = definitions.find(*name)) return *found;
      return SectionId{no_target, 0};
    };
    auto walked = object.for_each_relocation_table(**section, [&](const RelocationTable& table) {
      return follow_records(table, resolved, kept, pending, resolve);
    });
    if (!walked) return std::unexpected(walked.error());
  }
  return kept;
}

}  // namespace brelvane
