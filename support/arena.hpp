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

// For a program that ends soon after its output is written: from now on, an Arena or a message
// segment that is destroyed leaves its mapping for the process's end to reclaim. Unmapping a
// block costs a flush of the translation caches (on a virtual machine, a call into the
// hypervisor) for each mapping, where the end of the process reclaims the whole address space at
// once; on these machines that is a tenth of a default build's time. Not for programs that go on
// to build more.
void leave_mappings_to_exit();
// Whether blocks are unmapped when they are destroyed: true unless leave_mappings_to_exit ran.
bool unmaps_on_destruction();

}  // namespace brelvane
