#pragma once
// One large block of zeroed memory, mapped at once and on transparent huge pages where the system
// offers them: a package's tile images are written into it one after another, and a block of
// tens of megabytes would otherwise cost one page fault (and one zeroed page) per 4 KiB.

#include <cstddef>
#include <span>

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

  std::span<std::byte> bytes() const { return {base_, size_}; }

 private:
  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // size_ rounded up to whole pages
};

// Asks the system to back the whole pages inside `bytes` now, in one call, as memory about to be
// written: filling fresh memory page by page costs a page fault per 4 KiB, which is most of what
// writing it costs. Only advice: where the system cannot (before Linux 5.14), the pages fault in
// as they are written.
void populate_for_writing(std::span<std::byte> bytes);

}  // namespace brelvane
