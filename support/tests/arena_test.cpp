// Arena: zeroed blocks of any size, unmapped when destroyed unless the program leaves its
// mappings to the process's end.

#include "support/arena.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace brelvane {
namespace {

bool is_mapped(const std::byte* at) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void* first = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) / page * page);
  return ::mincore(first, 1, &resident) == 0;
}

TEST(Arena, BlocksOfEverySizeAreZeroAndWritable) {
  // Below a huge page the block is populated at once; above, it is aligned for huge pages.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{3} << 20}) {
    Arena arena(size);
    const std::span<std::byte> bytes = arena.bytes();
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; })) << size;
    bytes.front() = std::byte{1};
    bytes.back() = std::byte{2};
    EXPECT_EQ(bytes.back(), std::byte{2});
  }
  EXPECT_TRUE(Arena(0).bytes().empty());
}

TEST(Arena, DestroyedBlockIsUnmappedUnlessLeftToExit) {
  for (const std::size_t size : {std::size_t{1} << 16, std::size_t{3} << 20}) {
    std::optional<Arena> arena(std::in_place, size);
    const std::byte* at = arena->bytes().data();
    arena.reset();
    EXPECT_FALSE(is_mapped(at)) << size;
  }
  // In a child, since the setting holds for the rest of the process.
  EXPECT_EXIT(
      {
        leave_mappings_to_exit();
        bool all_kept = !unmaps_on_destruction();
        for (const std::size_t size : {std::size_t{1} << 16, std::size_t{3} << 20}) {
          std::optional<Arena> arena(std::in_place, size);
          std::byte* at = arena->bytes().data();
          at[size - 1] = std::byte{7};
          arena.reset();
          all_kept = all_kept && is_mapped(at) && at[size - 1] == std::byte{7};
        }
        std::_Exit(all_kept ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brelvane
