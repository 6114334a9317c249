#include "elf/reachability.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace brelvane {

namespace {

// Global definitions by name: open addressing with linear probing in one allocation, filled in
// walk order so that the first failed insertion is the first repeated name. Each slot keeps 32
// bits of its name's hash, so a probe compares names only when those match.
class DefinitionTable {
 public:
  explicit DefinitionTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);  // zeroed: every slot empty
  }

  // Names come from string tables, whose sizes are 32-bit, and never have a null data pointer.
  bool insert(std::string_view name, SectionId id) {
    const std::uint64_t h = hash(name);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = static_cast<std::size_t>(h);; ++i) {
      Slot& slot = slots_[i & (slots_.size() - 1)];
      if (slot.name == nullptr) {
        slot.name = name.data();
        slot.size = static_cast<std::uint32_t>(name.size());
        slot.tag = tag;
        slot.id = id;
        return true;
      }
      if (matches(slot, tag, name)) return false;
    }
  }

  const SectionId* find(std::string_view name) const {
    if (name.size() > UINT32_MAX) return nullptr;  // longer than any stored name
    const std::uint64_t h = hash(name);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = static_cast<std::size_t>(h);; ++i) {
      const Slot& slot = slots_[i & (slots_.size() - 1)];
      if (slot.name == nullptr) return nullptr;
      if (matches(slot, tag, name)) return &slot.id;
    }
  }

 private:
  struct Slot {
    const char* name;  // null in an empty slot
    std::uint32_t size;
    std::uint32_t tag;
    SectionId id;
  };

  static bool matches(const Slot& slot, std::uint32_t tag, std::string_view name) {
    return slot.tag == tag && slot.size == name.size() && std::memcmp(slot.name, name.data(), name.size()) == 0;
  }

  static std::uint64_t load64(const char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
  }
  static std::uint64_t load32(const char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
  }

  // Eight bytes at a time (runtime names are long and share their first sixteen bytes), the
  // last few through overlapping loads of fixed size.
  static std::uint64_t hash(std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    std::uint64_t h = n * 0x9E3779B97F4A7C15;
    std::size_t at = 0;
    for (; n - at >= 8; at += 8) {
      h = (h ^ load64(p + at)) * 0xFF51AFD7ED558CCD;
      h ^= h >> 32;
    }
    std::uint64_t tail = 0;
    if (at < n) {
      if (n >= 8) {
        tail = load64(p + n - 8);
      } else if (n >= 4) {
        tail = load32(p) | (load32(p + n - 4) << 32);
      } else {
        tail = static_cast<unsigned char>(p[0]) | (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
               (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
      }
    }
    h ^= tail;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCD;  // a full avalanche, so the low bits index well
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53;
    return h ^ (h >> 33);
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
// Entry 0 of `resolved`, the record without a symbol, is `no_target` from the start.
template <bool Rela, class Resolve>
std::expected<void, ElfError> follow_records(RelocationTable table, std::span<SectionId> resolved,
                                             const KeptSections& kept, std::vector<SectionId>& pending,
                                             const Resolve& resolve) {
  for (std::size_t k = 0, count = table.size(); k < count; ++k) {
    const std::uint32_t symbol = table.record<Rela>(k).symbol;
    if (symbol < resolved.size() && resolved[symbol].object_index == no_target) continue;
    SectionId target{not_resolved, 0};
    if (symbol < resolved.size()) target = resolved[symbol];
    if (target.object_index == not_resolved) [[unlikely]] {
      if (symbol == 0) continue;  // no symbol, in an object whose symbol table has no entries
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
    for (const Symbol& symbol : object.symbols()) {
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
    if (resolved.empty()) {
      resolved.assign(object.symbol_count(), SectionId{not_resolved, 0});
      if (!resolved.empty()) resolved[0].object_index = no_target;
    }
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
      return table.rela() ? follow_records<true>(table, resolved, kept, pending, resolve)
                          : follow_records<false>(table, resolved, kept, pending, resolve);
    });
    if (!walked) return std::unexpected(walked.error());
  }
  return kept;
}

}  // namespace brelvane
