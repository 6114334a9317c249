#pragma once
// One large block of zeroed memory, taken at once from the page allocator (support/pages.hpp):
// a package's tile images are written into it one after another. Once blocks are kept until exit,
// an arena is such a block, and is not unmapped.

#include <cstddef>
#include <span>

#include "support/pages.hpp"

namespace brelvane {

class Arena {
 public:
  // Throws std::bad_alloc when the memory cannot be mapped, as `new` does.
  explicit Arena(std::size_t size);
  ~Arena();
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&&) = delete;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  std::span<std::byte> bytes() const { return pages_.bytes; }

 private:
  MappedPages pages_;  // nothing mapped of its own for a block kept until exit
};

}  // namespace brelvane
