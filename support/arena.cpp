#include "support/arena.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

namespace brelvane {

namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t huge_page = std::size_t{2} << 20;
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

// At least one huge page, and the whole of a larger block: a default build's blocks take about
// 1 MB together.
std::span<std::byte> reserve(std::size_t size) {
  const std::size_t length = round_up(size, huge_page);
  // A huge page more than needed, so that the part used can start on a huge-page boundary; the
  // head before it is never touched, and never unmapped either.
  void* mapping = ::mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  auto* start = reinterpret_cast<std::byte*>(round_up(reinterpret_cast<std::uintptr_t>(mapping), huge_page));
  ::madvise(start, length, MADV_HUGEPAGE);  // advice only: without it, small pages
  return {start, length};
}

}  // namespace

Arena::Arena(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  if (blocks_kept_until_exit()) {
    const std::span<std::byte> block = block_until_exit(size);
    // Not populated ahead: the block lies on huge pages that the first touch backs whole.
    base_ = block.data();
    return;
  }
  mapped_ = round_up(size, page);
  if (size < huge_page) {
    // Below one huge page, zeroing a whole one would cost more than the faults it saves; the
    // pages are populated here, in one call, since every user writes its whole block.
    void* block = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<std::byte*>(block);
    return;
  }
  // Reserve a huge page more than needed and keep the part that starts on a huge-page boundary,
  // so that every whole huge page of the block can be backed by one; the rest uses small pages.
  const std::size_t reserved = mapped_ + huge_page;
  void* reservation = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::byte*>(reservation);
  const auto misalignment = reinterpret_cast<std::uintptr_t>(start) % huge_page;
  const std::size_t head = misalignment == 0 ? 0 : huge_page - misalignment;
  if (head != 0) ::munmap(start, head);
  ::munmap(start + head + mapped_, reserved - head - mapped_);
  base_ = start + head;
  // Only advice: without huge pages the block still works, page by page.
  ::madvise(base_, mapped_, MADV_HUGEPAGE);
}

void populate_for_writing(std::span<std::byte> bytes) {
  const auto first = round_up(reinterpret_cast<std::uintptr_t>(bytes.data()), page);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size()) / page * page;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

namespace {

// The C library's heap, for a program that ends soon: every block comes from it, it
// grows 16 MiB at a time and never shrinks, and its first growth is advised onto huge pages. A
// large block from a mapping of its own, or heap that grows a page at a time, is fresh 4 KiB pages,
// a fault each on first touch; a heavy build's link plan and source alone touched some 300. Only
// the C library's allocator is set up: another one (a sanitizer's) refuses the first setting.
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
  // by the advice, so the first growth is generous: untouched, it is only address space. (Volatile, so that the pair is
  // not optimised away.)
  void* volatile probe = std::malloc(first_growth);
  if (probe == nullptr) return;
  const auto top = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  const std::uintptr_t first = round_up(top, huge_page);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0)) / huge_page * huge_page;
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

void keep_blocks_until_exit() {
  kept_until_exit.store(true, std::memory_order_relaxed);
  keep_heap_on_huge_pages();
}

bool blocks_kept_until_exit() { return kept_until_exit.load(std::memory_order_relaxed); }

std::span<std::byte> block_until_exit(std::size_t size) {
  constexpr std::size_t cache_line = 64;
  if (size > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  const std::size_t taken = round_up(size, cache_line);
  const std::lock_guard guard(reservation.lock);
  if (reservation.left < taken) {
    // The rest of the previous reservation is left unused.
    const std::span<std::byte> reserved = reserve(taken);
    reservation.next = reserved.data();
    reservation.left = reserved.size();
  }
  const std::span<std::byte> block(reservation.next, size);
  reservation.next += taken;
  reservation.left -= taken;
  return block;
}

Arena::~Arena() {
  if (mapped_ != 0) ::munmap(base_, mapped_);
}

Arena::Arena(Arena&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

}  // namespace brelvane
