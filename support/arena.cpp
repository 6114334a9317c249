#include "support/arena.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace brelvane {

namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

std::atomic<bool> unmap_on_destruction{true};

}  // namespace

Arena::Arena(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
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

void leave_mappings_to_exit() { unmap_on_destruction.store(false, std::memory_order_relaxed); }

bool unmaps_on_destruction() { return unmap_on_destruction.load(std::memory_order_relaxed); }

Arena::~Arena() {
  if (base_ != nullptr && unmaps_on_destruction()) ::munmap(base_, mapped_);
}

Arena::Arena(Arena&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

}  // namespace brelvane
