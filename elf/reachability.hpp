#pragma once
// Section reachability: the graph's vertices are sections, its edges relocation records. A section
// is kept when it defines a root symbol or when a kept section refers to it, transitively;
// everything else is discarded before placement.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "elf/error.hpp"
#include "elf/object.hpp"

namespace brelvane {

// A section across all inputs: its object's position in the input list and its header index.
struct SectionId {
  std::size_t object_index;
  std::size_t section_index;
  bool operator==(const SectionId&) const = default;
};

// One value per section header of every object, addressed by SectionId.
template <class T>
class PerSection {
 public:
  PerSection(std::span<const ObjectFile> objects, T initial) {
    starts_.reserve(objects.size() + 1);
    std::size_t total = 0;
    for (const ObjectFile& object : objects) {
      starts_.push_back(total);
      total += object.section_count();
    }
    starts_.push_back(total);
    values_.assign(total, initial);
  }
  // Null when the object has no such section.
  T* find(SectionId id) {
    if (id.object_index + 1 >= starts_.size()) return nullptr;
    const std::size_t start = starts_[id.object_index];
    if (id.section_index >= starts_[id.object_index + 1] - start) return nullptr;
    return &values_[start + id.section_index];
  }
  const T* find(SectionId id) const { return const_cast<PerSection*>(this)->find(id); }

 private:
  std::vector<std::size_t> starts_;  // first value of each object, then the total
  std::vector<T> values_;
};

// The kept set.
class KeptSections {
 public:
  explicit KeptSections(std::span<const ObjectFile> objects) : flags_(objects, 0) {}
  bool contains(SectionId id) const {
    const auto* flag = flags_.find(id);
    return flag != nullptr && *flag != 0;
  }
  // Adds `id`; false when it was there already or names no section.
  bool insert(SectionId id) {
    auto* flag = flags_.find(id);
    if (flag == nullptr || *flag != 0) return false;
    *flag = 1;
    ++size_;
    return true;
  }
  std::size_t size() const { return size_; }

 private:
  PerSection<std::uint8_t> flags_;
  std::size_t size_ = 0;
};

std::expected<KeptSections, ElfError> reachable_sections(std::span<const ObjectFile> objects,
                                                         std::span<const std::string_view> root_symbols);

}  // namespace brelvane
