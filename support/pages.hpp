#pragma once
// The page allocator: the one place that maps memory from the system. Large blocks are zeroed
// anonymous pages, starting on a huge-page boundary so that their whole huge pages can be backed
// by transparent huge pages: a block of tens of megabytes would otherwise cost one page fault (and
// one zeroed page) per 4 KiB. The arena (support/arena.hpp) and the package's message builder take
// their blocks here. For a program that ends soon after its output is written, blocks are also
// kept until exit: they come from shared reservations and nothing is unmapped.

#include <cstddef>
#include <span>

namespace brelvane {

inline constexpr std::size_t page_bytes = 4096;
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// The pages mapped for one block: `bytes`, the block asked for, lies inside the mapping.
struct MappedPages {
  std::span<std::byte> bytes;
  std::byte* mapping = nullptr;
  std::size_t mapped = 0;
};

// `size` zeroed bytes starting on a huge-page boundary. The pages of the block from offset
// `huge_from` on are advised onto transparent huge pages; only advice: without it, small pages.
// Throws std::bad_alloc when the memory cannot be mapped, as `new` does.
MappedPages map_huge_aligned(std::size_t size, std::size_t huge_from = 0);

// `size` zeroed bytes on small pages, all backed now in one call: for a block below a huge page
// that is written whole, where zeroing a whole huge page would cost more than the faults it saves.
// Throws std::bad_alloc when the memory cannot be mapped.
MappedPages map_populated(std::size_t size);

// Gives the mapping back, unless blocks are kept until exit: then nothing is unmapped, as each
// unmapping costs a flush of the translation caches (on a virtual machine, a call into the
// hypervisor) and the process's end reclaims it all at once.
void unmap_pages(const MappedPages& pages);

// Asks the system to back the whole pages inside `bytes` now, in one call, as memory about to be
// written: filling fresh memory page by page costs a page fault per 4 KiB, which is most of what
// writing it costs. Only advice: where the system cannot (before Linux 5.14), the pages fault in
// as they are written.
void populate_for_writing(std::span<std::byte> bytes);

// For a program that ends soon after its output is written. From now on every Arena, and every
// block taken with block_until_exit, comes from one reservation on transparent huge pages and is
// never given back. A default build's blocks together (its tile bytes, its segment records, the
// message's segments) then fit one huge page, one fault, instead of a fault per 4 KiB. Not for
// programs that go on to build more: their blocks would never be freed.
//
// The C library's heap is kept as well: it takes every block, however large, grows on huge pages
// and is never trimmed. This relies on internals of the GNU C library's allocator, not on any
// documented interface: that mallopt's M_MMAP_THRESHOLD, M_MMAP_MAX, M_TRIM_THRESHOLD and
// M_TOP_PAD are honoured; that the heap's top is extended with sbrk, so a block it serves lies
// below sbrk(0); that the top hands out its lowest bytes first; and that each block is preceded
// by a 16-byte header. Under another allocator (a sanitizer's refuses the first mallopt) the heap
// is left as it is; where an assumption fails otherwise, blocks only land on small pages.
void keep_blocks_until_exit();
// True once keep_blocks_until_exit ran.
bool blocks_kept_until_exit();
// `size` zeroed bytes, aligned to a cache line, that live until the process ends; only once
// blocks are kept until exit. Throws std::bad_alloc when the memory cannot be mapped.
std::span<std::byte> block_until_exit(std::size_t size);

}  // namespace brelvane
