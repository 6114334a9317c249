#pragma once
// One large block of zeroed memory, mapped at once and on transparent huge pages where the system
// offers them: a package's tile images are written into it one after another, and a block of
// tens of megabytes would otherwise cost one page fault (and one zeroed page) per 4 KiB. Once
// blocks are kept until exit (see below), an arena is such a block, and is not unmapped.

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
  std::size_t mapped_ = 0;  // size_ rounded up to whole pages; 0 for a block kept until exit
};

// Asks the system to back the whole pages inside `bytes` now, in one call, as memory about to be
// written: filling fresh memory page by page costs a page fault per 4 KiB, which is most of what
// writing it costs. Only advice: where the system cannot (before Linux 5.14), the pages fault in
// as they are written.
void populate_for_writing(std::span<std::byte> bytes);

// For a program that ends soon after its output is written. From now on every Arena, and every
// block taken with block_until_exit, comes from one reservation on transparent huge pages and is
// never given back: the process's end reclaims it all at once. A default build's blocks together
// (its tile bytes, its segment records, the message's segments) then fit one huge page, one fault,
// instead of a fault per 4 KiB; and nothing is unmapped, where each unmapping costs a flush of the
// translation caches (on a virtual machine, a call into the hypervisor). The C library's heap is
// kept as well: it takes every block, however large, grows on huge pages and is never trimmed. Not for
// programs that go on to build more: their blocks would never be freed.
void keep_blocks_until_exit();
// True once keep_blocks_until_exit ran.
bool blocks_kept_until_exit();
// `size` zeroed bytes, aligned to a cache line, that live until the process ends; only once
// blocks are kept until exit. Throws std::bad_alloc when the memory cannot be mapped.
std::span<std::byte> block_until_exit(std::size_t size);

}  // namespace brelvane
