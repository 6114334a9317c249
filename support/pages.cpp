#include "support/pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

namespace brelvane {

namespace {

// The heap's first growth once blocks are kept until exit (see keep_heap_on_huge_pages).
constexpr std::size_t first_growth = std::size_t{512} << 20;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

std::atomic<bool> kept_until_exit{false};

// Where blocks kept until exit come from: the unused rest of the latest reservation.
struct Reservation {
  std::mutex lock;
  std::byte* next = nullptr;
  std::size_t left = 0;
};
Reservation reservation;

// The C library's heap, for a program that ends soon: every block comes from it, it grows 16 MiB
// at a time and never shrinks, and its first growth is advised onto huge pages. A large block
// from a mapping of its own, or heap that grows a page at a time, is fresh 4 KiB pages, a fault
// each on first touch; a heavy build's link plan and source alone touched some 300. The
// assumptions about the C library's allocator are listed where keep_blocks_until_exit is declared.
void keep_heap_on_huge_pages() {
  constexpr int mapping_threshold = 32 << 20;  // the largest the C library accepts
  constexpr int growth = 16 << 20;
  if (::mallopt(M_MMAP_THRESHOLD, mapping_threshold) == 0) return;
  // Larger blocks from the heap as well: a mapping of their own would be on small pages, a fault
  // per 4 KiB (a link of a million symbols has three such blocks, over 100 MB).
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  ::mallopt(M_TOP_PAD, growth);
  // More than the heap has free at start-up: it comes from the free top of the heap, which grows
  // once now, by this and `growth`, all of it advised onto huge pages. Later growth is not covered
  // by the advice, so the first growth is generous: untouched, it is only address space.
  // (Volatile, so that the pair is not optimised away.)
  void* volatile probe = std::malloc(first_growth);
  if (probe == nullptr) return;
  const auto top = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const std::uintptr_t first = round_up(top, huge_page_bytes);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0)) / huge_page_bytes * huge_page_bytes;
  if (end <= first || ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) != 0) return;
  // The top hands out its lowest bytes first: the small pages below the first huge-page boundary
  // go to one block that is never touched, so that the blocks after it lie on huge pages. Each
  // block starts with a 16-byte header, so one the size of the gap ends where the next begins.
  if (first != top) {
    void* volatile below_huge_pages = std::malloc(first - top);
    (void)below_huge_pages;
  }
}

}  // namespace

MappedPages map_huge_aligned(std::size_t size, std::size_t huge_from) {
  if (size > SIZE_MAX - 2 * huge_page_bytes) throw std::bad_alloc();
  const std::size_t length = round_up(size, page_bytes);
  // A huge page more than needed, so that the block can start on a huge-page boundary; the head
  // before it and the tail after it are never touched, so they cost only address space.
  const std::size_t mapped = length + huge_page_bytes;
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  auto* start = reinterpret_cast<std::byte*>(round_up(reinterpret_cast<std::uintptr_t>(mapping), huge_page_bytes));
  if (huge_from < length) ::madvise(start + huge_from, length - huge_from, MADV_HUGEPAGE);
  return {{start, size}, static_cast<std::byte*>(mapping), mapped};
}

MappedPages map_populated(std::size_t size) {
  const std::size_t mapped = round_up(size, page_bytes);
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::byte*>(mapping);
  return {{start, size}, start, mapped};
}

void unmap_pages(const MappedPages& pages) {
  if (pages.mapped != 0 && !blocks_kept_until_exit()) ::munmap(pages.mapping, pages.mapped);
}

void populate_for_writing(std::span<std::byte> bytes) {
  const auto first = round_up(reinterpret_cast<std::uintptr_t>(bytes.data()), page_bytes);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size()) / page_bytes * page_bytes;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

void keep_blocks_until_exit() {
  kept_until_exit.store(true, std::memory_order_relaxed);
  keep_heap_on_huge_pages();
}

bool blocks_kept_until_exit() { return kept_until_exit.load(std::memory_order_relaxed); }

std::span<std::byte> block_until_exit(std::size_t size) {
  constexpr std::size_t cache_line = 64;
  if (size > SIZE_MAX - 2 * huge_page_bytes) throw std::bad_alloc();
  const std::size_t taken = round_up(size, cache_line);
  const std::lock_guard guard(reservation.lock);
  if (reservation.left < taken) {
    // At least one huge page, and the whole of a larger block: a default build's blocks take about
    // 1 MB together. The rest of the previous reservation is left unused.
    const std::span<std::byte> reserved = map_huge_aligned(round_up(taken, huge_page_bytes)).bytes;
    reservation.next = reserved.data();
    reservation.left = reserved.size();
  }
  const std::span<std::byte> block(reservation.next, size);
  reservation.next += taken;
  reservation.left -= taken;
  return block;
}

}  // namespace brelvane
