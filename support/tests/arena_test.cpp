// Arena: zeroed blocks of any size, unmapped when destroyed unless the program keeps its blocks
// until it ends.

#include "support/arena.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

TEST(Arena, DestroyedBlockIsUnmappedUnlessKeptUntilExit) {
  for (const std::size_t size : {std::size_t{1} << 16, std::size_t{3} << 20}) {
    std::optional<Arena> arena(std::in_place, size);
    const std::byte* at = arena->bytes().data();
    arena.reset();
    EXPECT_FALSE(is_mapped(at)) << size;
  }
  // In a child, since the setting holds for the rest of the process.
  EXPECT_EXIT(
      {
        keep_blocks_until_exit();
        bool kept = blocks_kept_until_exit();
        for (const std::size_t size : {std::size_t{1} << 16, std::size_t{3} << 20}) {
          std::optional<Arena> arena(std::in_place, size);
          std::byte* at = arena->bytes().data();
          at[size - 1] = std::byte{7};
          arena.reset();
          kept = kept && is_mapped(at) && at[size - 1] == std::byte{7};
        }
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Blocks kept until exit are zero, aligned to a cache line, and never overlap, whether they share
// a reservation or need one of their own.
TEST(Arena, BlocksKeptUntilExitAreZeroAlignedAndApart) {
  EXPECT_EXIT(
      {
        keep_blocks_until_exit();
        std::vector<std::span<std::byte>> blocks;
        for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20, std::size_t{3} << 20,
                                       std::size_t{64}, std::size_t{2} << 20}) {
          blocks.push_back(block_until_exit(size));
          blocks.push_back(Arena(size).bytes());
        }
        bool good = true;
        for (const std::span<std::byte> block : blocks) {
          good = good && reinterpret_cast<std::uintptr_t>(block.data()) % 64 == 0 &&
                 std::ranges::all_of(block, [](std::byte b) { return b == std::byte{0}; });
          std::ranges::fill(block, std::byte{0xff});
        }
        std::ranges::sort(blocks, {}, [](std::span<std::byte> b) { return b.data(); });
        for (std::size_t i = 1; i < blocks.size(); ++i)
          good = good && blocks[i - 1].data() + blocks[i - 1].size() <= blocks[i].data();
        std::_Exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The advice on the mapping that holds `at`, as the kernel lists it ("hg": huge pages advised).
std::string advice_of(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2 && line.find(' ') > line.find('-'))
      inside = start <= address && address < end;
    else if (inside && line.starts_with("VmFlags:"))
      return line;
  }
  return "";
}

// Once blocks are kept until exit, the C library's heap takes large blocks too (a mapping of their
// own would be fresh small pages), and they lie on memory advised onto huge pages.
TEST(Arena, HeapKeptUntilExitIsOnHugePages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
  EXPECT_EXIT(
      {
        keep_blocks_until_exit();
        bool good = true;
        for (const std::size_t size : {std::size_t{300} << 10, std::size_t{4} << 20})
          good = good && advice_of(std::malloc(size)).find(" hg") != std::string::npos;
        std::_Exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brelvane
