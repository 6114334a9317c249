#include "elf/reachability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

namespace brelvane {

namespace {

// Global definitions by name: open addressing with linear probing in one allocation. Filled in
// walk order, so that the first failed insertion is the first repeated name. A std::map in walk
// order made a link of an object with 2,000 global symbols (bench_elf's BM_LinkHeavy) take about
// twice as long, 0.3 ms to 0.6 ms; a plan that links every tile afresh would pay that per tile.
class DefinitionTable {
 public:
  explicit DefinitionTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);  // every slot empty
  }

  // False when the name is there already.
  bool insert(std::string_view name, SectionId id) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t i = hash;; ++i) {
      Slot& slot = slots_[i & (slots_.size() - 1)];
      if (!slot.used) {
        slot = Slot{true, hash, name, id};
        return true;
      }
      if (slot.hash == hash && slot.name == name) return false;
    }
  }

  const SectionId* find(std::string_view name) const {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t i = hash;; ++i) {
      const Slot& slot = slots_[i & (slots_.size() - 1)];
      if (!slot.used) return nullptr;
      if (slot.hash == hash && slot.name == name) return &slot.id;
    }
  }

 private:
  struct Slot {
    bool used = false;
    std::size_t hash = 0;
    std::string_view name;
    SectionId id{};
  };
  std::vector<Slot> slots_;
};

// A weak definition counts as a global one here: a weak and a strong definition of one name are a
// duplicate, not a choice of the strong one. This tool links one runtime object, in which a name
// defined twice is a mistake to report, and the rules it follows say so on purpose.
// The table is sized for the global definitions alone, counted first: an object's local labels,
// however many, cost that scan and no slot (sized for every symbol, 300,000 labels asked for a
// table of 48 MB, whose first touches were a fifth of the link).
bool enters_definitions(const Symbol& symbol) { return symbol.is_global() && symbol.definition; }

std::expected<DefinitionTable, ElfError> global_definitions(std::span<const ObjectFile> objects) {
  std::size_t count = 0;
  for (const ObjectFile& object : objects)
    count += static_cast<std::size_t>(std::ranges::count_if(object.symbols(), enters_definitions));
  DefinitionTable definitions(count);
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectFile& object = objects[o];
    for (const Symbol& symbol : object.symbols()) {
      if (!enters_definitions(symbol)) continue;
      const auto section = symbol.section_index();
      const auto name = symbol.name;
      if (section && name && !definitions.insert(*name, SectionId{o, *section}))
        return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *name)));
    }
  }
  return definitions;
}

// Where a relocation's symbol leads, worked out once per symbol and link.
struct Target {
  enum class State : std::uint8_t {
    Unresolved,  // not worked out yet
    Section,     // `section`, which may still have to be kept
    Settled,     // nothing to add: no target, or a target already kept (the kept set only grows)
  };
  State state = State::Unresolved;
  SectionId section{};
};

// The targets of one object's symbols, by symbol index. The states lie apart from the sections,
// one byte each, because the walk reads a state for every record and a section only for a few.
struct ObjectTargets {
  std::vector<Target::State> states;
  std::vector<SectionId> sections;
};

// Pushes the target of every record of `table` that is not kept yet, in record order. Most
// records name a symbol already settled, which costs one load; `resolve` works out a new one.
template <bool Rela, class Resolve>
std::expected<void, ElfError> follow_records(RelocationTable table, ObjectTargets& targets, const KeptSections& kept,
                                             std::vector<SectionId>& pending, const Resolve& resolve) {
  const std::span<Target::State> states = targets.states;
  for (std::size_t k = 0, count = table.size(); k < count; ++k) {
    const std::uint32_t symbol = table.record<Rela>(k).symbol;
    if (symbol == 0) continue;  // no symbol: no edge
    if (symbol >= states.size()) [[unlikely]] {
      const auto found = resolve(symbol);  // fails: the index is beyond the symbol table
      if (!found) return std::unexpected(found.error());
      continue;
    }
    Target::State& state = states[symbol];
    if (state == Target::State::Settled) continue;
    if (state == Target::State::Unresolved) [[unlikely]] {
      const auto found = resolve(symbol);
      if (!found) return std::unexpected(found.error());
      state = found->state;
      targets.sections[symbol] = found->section;
      if (state == Target::State::Settled) continue;
    }
    if (kept.contains(targets.sections[symbol])) {
      state = Target::State::Settled;
    } else {
      pending.push_back(targets.sections[symbol]);
    }
  }
  return {};
}

// Where symbol `index` of `object` leads: its own section, or the global definition of its name.
std::expected<Target, ElfError> symbol_target(const ObjectFile& object, std::size_t object_index, std::uint32_t index,
                                              const DefinitionTable& definitions) {
  const auto symbol = object.symbol(index);
  if (!symbol) return std::unexpected(symbol.error());
  if (const auto section = symbol->section_index()) return Target{Target::State::Section, {object_index, *section}};
  const auto name = object.required_symbol_name(*symbol);
  if (!name) return std::unexpected(name.error());
  if (const SectionId* found = definitions.find(*name)) return Target{Target::State::Section, *found};
  return Target{Target::State::Settled, {}};
}

}  // namespace

std::expected<KeptSections, ElfError> reachable_sections(std::span<const ObjectFile> objects,
                                                         std::span<const std::string_view> root_symbols) {
  const auto definitions = global_definitions(objects);  // local symbols never enter
  if (!definitions) return std::unexpected(definitions.error());

  std::vector<SectionId> pending;
  pending.reserve(root_symbols.size() + 16);
  for (const std::string_view root : root_symbols) {
    const SectionId* found = definitions->find(root);
    if (found == nullptr) return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", root)));
    pending.push_back(*found);
  }

  KeptSections kept(objects);
  std::vector<ObjectTargets> targets(objects.size());
  while (!pending.empty()) {
    const SectionId id = pending.back();
    pending.pop_back();
    if (kept.contains(id)) continue;
    const ObjectFile& object = objects[id.object_index];
    const auto section = object.section(id.section_index);
    if (!section) return std::unexpected(section.error());
    kept.insert(id);
    auto& known = targets[id.object_index];
    if (known.states.empty()) {
      known.states.resize(object.symbol_count(), Target::State::Unresolved);
      known.sections.resize(object.symbol_count());
    }
    const auto resolve = [&](std::uint32_t index) {
      return symbol_target(object, id.object_index, index, *definitions);
    };
    auto walked = object.for_each_relocation_table(**section, [&](const RelocationTable& table) {
      return table.rela() ? follow_records<true>(table, known, kept, pending, resolve)
                          : follow_records<false>(table, known, kept, pending, resolve);
    });
    if (!walked) return std::unexpected(walked.error());
  }
  return kept;
}

}  // namespace brelvane
