#include "support/arena.hpp"

#include <utility>

namespace brelvane {

Arena::Arena(std::size_t size) {
  if (size == 0) return;
  if (blocks_kept_until_exit()) {
    // Not populated ahead: the block lies on huge pages that the first touch backs whole.
    pages_.bytes = block_until_exit(size);
    return;
  }
  // Below one huge page, zeroing a whole one would cost more than the faults it saves; the pages
  // are populated at once, since every user writes its whole block. A larger block starts on a
  // huge-page boundary, so that every whole huge page of it can be backed by one.
  pages_ = size < huge_page_bytes ? map_populated(size) : map_huge_aligned(size);
}

Arena::~Arena() { unmap_pages(pages_); }

Arena::Arena(Arena&& other) noexcept : pages_(std::exchange(other.pages_, {})) {}

}  // namespace brelvane
