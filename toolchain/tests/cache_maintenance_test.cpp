// Looking after a cache: statistics that concurrent builds add to and compaction never loses,
// listing, trimming least recently used first around entries that builds hold, and verification
// that finds what a build's own check cannot see.

#include "toolchain/cache_maintenance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elf/inspect.hpp"
#include "support/file.hpp"
#include "toolchain/cache_entry.hpp"
#include "toolchain/cache_records.hpp"
#include "toolchain/tests/toolchain_scripts.hpp"

namespace brelvane {
namespace {

using testing::bytes_of;

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Padding to 64 hexadecimal digits makes the keys sort like their numbers.
std::string key_of(unsigned number) { return fmt::format("{:064x}", number); }

// Gives each test a cache of its own in a temporary directory, filled with entries whose last use
// is set by hand, so that the order of use never depends on how fast the test runs.
class CacheMaintenance : public ::testing::Test {
 protected:
  // A complete entry published as a build publishes one, with its record, last used `age`
  // seconds before the others' base time.
  void make_entry(unsigned number, std::int64_t last_use) {
    const std::string key = key_of(number);
    auto entry = CacheEntry::create(root, key);
    // A failed ASSERT leaves only this helper; the calling test carries on with the entry missing.
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    ASSERT_TRUE(entry->lock().has_value());
    EntryFiles files{bytes_of("graph program " + key), bytes_of("{\"kernel\": true}\n"),
                     bytes_of(read_file(TOOLCHAIN_FIXTURE_OBJECT))};
    ASSERT_TRUE(entry->publish_files(files).has_value());
    record_entry(root, key, "kernel" + std::to_string(number) + ".S", files);
    // Must come last: creating files in the entry's directory moves its times to the present.
    set_last_use(number, last_use);
  }

  void set_last_use(unsigned number, std::int64_t seconds) {
    // Access and modification time get the same whole second since the epoch, so a listed time can
    // be compared exactly.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root.path / key_of(number)).c_str(), times, 0), 0);
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> names;
    auto listing = list_cache(root, ListingDetail::Sources);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a failed listing
    // yields an empty vector. Otherwise the keys keep the listing's order, which several tests
    // compare.
    EXPECT_TRUE(listing.has_value());
    if (listing) {
      for (const EntryListing& entry : listing->entries) names.push_back(entry.key);
    }
    return names;
  }

  std::uint64_t entry_bytes() const {
    // Mirrors what `make_entry` writes and must change with it: kernel.gp has 14 characters plus a
    // key of 64, kernel.json has 17, so an entry is 95 bytes more than the fixture object. Keys
    // have a fixed width, so entries are equal in size, and the trim tests can count limits in
    // entries.
    return read_file(TOOLCHAIN_FIXTURE_OBJECT).size() + std::string("graph program ").size() + 64 +
           std::string("{\"kernel\": true}\n").size();
  }

  TempDir dir;
  // Declared after `dir`, since members are initialised in order of declaration and this one uses
  // its path.
  CacheRoot root{dir.path() / "cache", false};
};

TEST_F(CacheMaintenance, ListsEntriesOldestUseFirstWithSizeAndSource) {
  // The times run against the order of creation and of the keys, so only sorting by last use gives
  // 2, 3, 1.
  make_entry(1, 3000);
  make_entry(2, 1000);
  make_entry(3, 2000);
  write_file(root.path / "notes.txt", "");
  auto listing = list_cache(root, ListingDetail::Sources);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(keys(), (std::vector<std::string>{key_of(2), key_of(3), key_of(1)}));
  EXPECT_EQ(listing->strays, std::vector<std::string>{"notes.txt"});
  for (const EntryListing& entry : listing->entries) {
    EXPECT_EQ(entry.bytes, entry_bytes());
    // Reads the number back out of the key: the key ending in 3 must have the source kernel3.S.
    EXPECT_EQ(entry.source, "kernel" + std::to_string(std::stoul(entry.key, nullptr, 16)) + ".S");
  }
  EXPECT_EQ(listing->entries[0].last_use.tv_sec, 1000);
  EXPECT_EQ(listing->bytes(), 3 * entry_bytes());
}

// A cache of many entries is read on several threads: every entry is listed once with its own
// size, however it is read, and names that are not entries (a file or a link under a key's name, a
// directory under another name) are strays.
TEST_F(CacheMaintenance, ManyEntriesAreEachListedOnceWithTheirSize) {
  constexpr unsigned count = 700;
  for (unsigned number = 0; number < count; ++number) {
    const fs::path entry = root.path / key_of(number);
    fs::create_directories(entry);
    // The size equals the number, so a size credited to the wrong entry shows up.
    write_file(entry / "kernel.o", std::string(number, 'o'));
    write_file(entry / "kernel.gp", "gp");
    if (number % 7 != 0) write_file(entry / "kernel.json", "{}");  // an incomplete entry counts too
    // A higher number is an older entry: 0 gets second 10000 and 699 gets 9301.
    set_last_use(number, 10'000 - number);
  }
  write_file(root.path / key_of(count), "a file under a key's name");
  // The link points at a real entry, so a listing that followed it would report one entry too
  // many.
  fs::create_symlink(root.path / key_of(1), root.path / key_of(count + 1));
  fs::create_directories(root.path / "not-a-key");
  // kernel.o of 0 to count - 1 bytes, kernel.gp of 2, kernel.json of 2 where the number is no multiple of 7.
  const std::uint64_t bytes_of_sizes = count * (count - 1) / 2 + count * 2 + (count - (count + 6) / 7) * 2;

  for (ListingDetail detail : {ListingDetail::Sizes, ListingDetail::Uses}) {
    auto listing = list_cache(root, detail);
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    ASSERT_EQ(listing->entries.size(), count);
    // With 700 entries that is 244650 for kernel.o, 1400 for kernel.gp and 2 for each of the 600
    // kernel.json files, 247250 bytes in total. The 100 multiples of 7, counting 0, have no
    // kernel.json.
    EXPECT_EQ(listing->bytes(), bytes_of_sizes);
    EXPECT_EQ(listing->strays, (std::vector<std::string>{key_of(count), key_of(count + 1), "not-a-key"}));
    for (unsigned i = 0; i < count; ++i) {
      // By key for sizes alone, oldest use first otherwise: here the same order reversed.
      const unsigned number = detail == ListingDetail::Sizes ? i : count - 1 - i;
      const EntryListing& entry = listing->entries[i];
      ASSERT_EQ(entry.key, key_of(number));
      EXPECT_EQ(entry.bytes, number + 2 + (number % 7 != 0 ? 2 : 0)) << entry.key;
      // The times are compared only for the detail level that asks for uses.
      if (detail == ListingDetail::Uses) {
        EXPECT_EQ(entry.last_use.tv_sec, 10'000 - number);
      }
    }
  }
}

TEST_F(CacheMaintenance, TrimRemovesLeastRecentlyUsedAndLeavesHeldEntriesAlone) {
  // Four entries, oldest first 1, 2, 3, 4; trimmed to two entries' size.
  struct Case {
    const char* name;
    int lock;  // held on entry 1 during the trim: 0 none, LOCK_EX a builder's, LOCK_SH a reader's
    std::vector<std::string> left;
    std::size_t in_use;
  };
  // The limit is two entries' size, so two must go, oldest first: 1 and 2. When entry 1 is held it
  // is passed over but still takes up room, so 2 and 3 go instead and 1 stays beside 4.
  const Case cases[] = {
      {"nothing held", 0, {key_of(3), key_of(4)}, 0},
      {"the oldest being built", LOCK_EX, {key_of(1), key_of(4)}, 1},
      {"the oldest being read", LOCK_SH, {key_of(1), key_of(4)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases use the same keys, so each starts from an empty cache.
    fs::remove_all(root.path);
    for (unsigned i = 1; i <= 4; ++i) make_entry(i, 1000 * i);
    // An flock belongs to the open file description, so a lock taken through this descriptor
    // conflicts with one taken through another, even within one process. The directory is opened
    // in the first case too, which shows that an open descriptor without a lock does not keep an
    // entry.
    UniqueFd held(::open((root.path / key_of(1)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (c.lock != 0) {
      ASSERT_EQ(::flock(held.get(), c.lock), 0);
    }
    auto removed = trim_cache(root, TrimLimits{2 * entry_bytes(), std::nullopt});
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(removed->removed, 2U);
    EXPECT_EQ(removed->bytes_removed, 2 * entry_bytes());
    EXPECT_EQ(removed->in_use, c.in_use);
    EXPECT_EQ(keys(), c.left);
    for (const std::string& key : {key_of(2), key_of(3)}) {
      // Looks only at keys that had to go: 2 in the first case, 2 and 3 in the others.
      if (std::find(c.left.begin(), c.left.end(), key) == c.left.end()) {
        EXPECT_FALSE(recorded_entry(root, key)) << "the record of a removed entry stays";
      }
    }
  }
}

TEST_F(CacheMaintenance, TrimByAgeAndClear) {
  // Age is measured against the present, so the times must come from the real clock here. Three
  // days, one hour and zero against a limit of one day leave a wide margin for a slow run.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  make_entry(1, now.tv_sec - 3 * 86400);
  make_entry(2, now.tv_sec - 3600);
  make_entry(3, now.tv_sec);
  auto aged = trim_cache(root, TrimLimits{std::nullopt, std::chrono::seconds(86400)});
  ASSERT_TRUE(aged.has_value());
  EXPECT_EQ(aged->removed, 1U);
  EXPECT_EQ(keys(), (std::vector<std::string>{key_of(2), key_of(3)}));

  UniqueFd held(::open((root.path / key_of(3)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A shared lock, as a reader holds, is enough to keep entry 3 through a clear; only entry 2 is
  // left to remove.
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  auto cleared = clear_cache(root);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->removed, 1U);
  EXPECT_EQ(cleared->in_use, 1U);
  EXPECT_EQ(keys(), std::vector<std::string>{key_of(3)});
}

TEST_F(CacheMaintenance, TheSizeLimitIsKeptOnlyWhenSet) {
  for (unsigned i = 1; i <= 4; ++i) make_entry(i, 1000 * i);
  CacheSettings settings{root, std::nullopt, std::nullopt};
  keep_size_limit(settings);
  EXPECT_EQ(keys().size(), 4U) << "without a limit nothing is ever removed";
  // Room for three of the four entries, so just the oldest has to go.
  settings.max_size = 3 * entry_bytes();
  keep_size_limit(settings);
  EXPECT_EQ(keys(), (std::vector<std::string>{key_of(2), key_of(3), key_of(4)}));
  // Another trimmer at work: this one leaves it to that one rather than wait.
  UniqueFd trimming(::open((records_path(root) / "trim.lock").c_str(), O_RDWR | O_CLOEXEC));
  // The descriptor was opened without O_CREAT, so trim.lock must already exist by now; if it did
  // not, this assertion would fail.
  ASSERT_EQ(::flock(trimming.get(), LOCK_EX), 0);
  // Without the lock held above, this limit would remove entries 2 and 3. The call has to return
  // with three entries still there and leave trim.wanted behind as the request.
  settings.max_size = entry_bytes();
  keep_size_limit(settings);
  EXPECT_EQ(keys().size(), 3U);
  EXPECT_TRUE(fs::exists(records_path(root) / "trim.wanted")) << "the holder is not asked to trim again";
  ASSERT_EQ(::flock(trimming.get(), LOCK_UN), 0);
  // The same call with the same limit now gets the lock, trims down to the newest entry and clears
  // the request.
  keep_size_limit(settings);
  EXPECT_EQ(keys(), std::vector<std::string>{key_of(4)});
  EXPECT_FALSE(fs::exists(records_path(root) / "trim.wanted"));
}

// The first offset of kernel.o at which a flipped byte leaves an object that still passes the
// build's check: only the recorded digest can find it.
std::size_t quiet_flip(const std::string& object) {
  // Goes from the last byte down, so the result is the highest offset that works. The test before
  // the decrement visits offset 0 and ends the loop there without wrapping; an empty object gives
  // npos, as does one where no flip passes.
  for (std::size_t at = object.size(); at-- > 0;) {
    std::string flipped = object;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    if (check_object(bytes_of(flipped))) return at;
  }
  return std::string::npos;
}

TEST_F(CacheMaintenance, VerifyFindsDamageAndStraysAndFixRemovesExactlyThose) {
  // Entries 1 to 4 each get a different kind of damage below; entry 5 stays intact, as the one
  // that must be neither reported nor removed.
  for (unsigned i = 1; i <= 5; ++i) make_entry(i, 1000 * i);
  const fs::path object = root.path / key_of(1) / "kernel.o";
  std::string flipped = read_file(object);
  const std::size_t at = quiet_flip(flipped);
  ASSERT_NE(at, std::string::npos);
  // Must be the same bit that `quiet_flip` tried, since another change at this offset might not
  // pass `check_object`.
  flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
  write_file(object, flipped);
  // Cuts the 17 bytes to 3: the file is still there, so this is reported as a difference and not
  // as an incomplete entry.
  fs::resize_file(root.path / key_of(2) / "kernel.json", 3);
  fs::remove(root.path / key_of(3) / "kernel.gp");
  write_file(root.path / key_of(4) / "left-over", "");
  write_file(root.path / "stray.txt", "");

  // Compared as a sequence, so the order counts as well: the stray beside the entries first, then
  // the entries by key.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"stray.txt", "stray"},
      {key_of(1), "kernel.o differs from the file published"},
      {key_of(2), "kernel.json differs from the file published"},
      {key_of(3), "incomplete"},
      {key_of(4) + "/left-over", "stray"},
  };
  const auto found = [&](bool fix) {
    auto damage = verify_cache(root, fix);
    EXPECT_TRUE(damage.has_value());
    std::vector<std::pair<std::string, std::string>> pairs;
    if (damage) {
      for (const Damage& d : *damage) pairs.emplace_back(d.name, d.what);
    }
    return pairs;
  };
  EXPECT_EQ(found(false), expected);
  EXPECT_EQ(keys().size(), 5U) << "verify without --fix removes nothing";
  // The fixing run reports the same list as the dry one, although it removes what it names.
  EXPECT_EQ(found(true), expected);
  std::vector<std::string> left = keys();
  std::sort(left.begin(), left.end());  // removing a stray from an entry changes its directory's time
  // Entries 1 to 3 go as a whole, while entry 4 loses only the extra file.
  EXPECT_EQ(left, (std::vector<std::string>{key_of(4), key_of(5)}));
  EXPECT_FALSE(fs::exists(root.path / key_of(4) / "left-over"));
  EXPECT_TRUE(fs::exists(root.path / key_of(4) / "kernel.o"));
  EXPECT_FALSE(fs::exists(root.path / "stray.txt"));
  // A last pass finds nothing, so the repair leaves no new damage or strays of its own.
  EXPECT_TRUE(found(false).empty());
}

TEST(CacheStatistics, ConcurrentBuildsAndCompactionsLoseNoCount) {
  TempDir dir;
  const CacheRoot root{dir.path() / "cache", false};
  fs::create_directories(root.path);
  constexpr int builders = 6;
  constexpr int records_each = 200;
  std::vector<pid_t> children;
  // One child more than there are builders; the last index is the one that compacts.
  for (int i = 0; i < builders + 1; ++i) {
    // Processes and not threads, because builds that share a cache are separate processes and
    // share no memory that could order their writes.
    const pid_t child = ::fork();
    if (child == 0) {
      // One child compacts all the while; the others add their records.
      for (int n = 0; n < records_each; ++n) {
        if (i == builders) {
          // The result does not matter here; the call is made for its effect on the records while
          // the others write.
          static_cast<void>(read_statistics(root, true));
        } else {
          CacheCounts counts;
          counts[Counter::Builds] = 1;
          // Child i adds i hits per record, so the total depends on which child's records survive,
          // not just on how many.
          counts[Counter::LocalHits] = static_cast<std::uint64_t>(i);
          record_build(root, counts);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  // The children must have ended before the counts are read, or records still to come would look
  // lost.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto counts = read_statistics(root, false);
  ASSERT_TRUE(counts.has_value());
  // 6 builders with 200 records each make 1200 builds, and 200 times 15 makes 3000 local hits. A
  // lost or doubled record would change these sums.
  EXPECT_EQ((*counts)[Counter::Builds], std::uint64_t{builders * records_each});
  EXPECT_EQ((*counts)[Counter::LocalHits], std::uint64_t{records_each * (0 + 1 + 2 + 3 + 4 + 5)});
  ASSERT_TRUE(zero_statistics(root).has_value());
  EXPECT_EQ(read_statistics(root, true)->values, CacheCounts{}.values);
}

TEST(CacheSettings, SizesAndTheLimitFromTheEnvironment) {
  // An empty value means that the text is refused: zero, a missing number, a fraction, a
  // lower-case unit, a sign or a leading space. 16777216T is 2^24 times 2^40, exactly 2^64 and so
  // one more than 64 bits hold; the last text overflows by its digits alone.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> sizes = {
      {"1", 1},           {"500M", 500ULL << 20},
      {"2G", 2ULL << 30}, {"3T", 3ULL << 40},
      {"7K", 7ULL << 10}, {"0", {}},
      {"", {}},           {"M", {}},
      {"1.5G", {}},       {"2g", {}},
      {"-1", {}},         {" 1", {}},
      {"16777216T", {}},  {"99999999999999999999", {}}};
  for (const auto& [text, value] : sizes) EXPECT_EQ(parse_size(text), value) << text;

  // The settings are read through a lookup function, so the test supplies its own variables and
  // leaves the process's environment untouched.
  const auto settings = [](std::optional<std::string> limit) {
    return read_cache_settings([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "IPU_KERNEL_CACHE") return "/cache";
      if (std::string_view(name) == "IPU_KERNEL_CACHE_MAX_SIZE") return limit;
      return std::nullopt;
    });
  };
  EXPECT_EQ(settings(std::nullopt)->max_size, std::nullopt);
  // A variable set to nothing counts as unset, although `parse_size` refuses the empty text; other
  // malformed text is an error that quotes the value.
  EXPECT_EQ(settings("")->max_size, std::nullopt);
  EXPECT_EQ(settings("500M")->max_size, 500ULL << 20);
  EXPECT_EQ(settings("lots").error(),
            "IPU_KERNEL_CACHE_MAX_SIZE=lots is not a size: a number above 0 of bytes, or of K, M, G or T (1024, "
            "1024², ...)");
}

}  // namespace
}  // namespace brelvane
