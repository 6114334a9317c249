#include "toolchain/cache_maintenance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include "support/file.hpp"
#include "support/signal_cleanup.hpp"
#include "toolchain/cache_entry.hpp"
#include "toolchain/cache_records.hpp"

namespace brelvane {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* trim_lock_name = "trim.lock";
constexpr const char* trim_wanted_name = "trim.wanted";

struct NameInDirectory {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, ...; DT_UNKNOWN where the file system does not say
};

// The names in an open directory, less "." and "..".
std::expected<std::vector<NameInDirectory>, IoError> names_in(int directory) {
  UniqueFd listing_fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) return std::unexpected(IoError::from_errno());
  static_cast<void>(listing_fd.release());
  std::vector<NameInDirectory> names;
  while (const dirent* item = ::readdir(listing)) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.push_back({std::string(name), item->d_type});
  }
  ::closedir(listing);
  return names;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

enum class Removed { Yes, InUse, Gone };

// Removes the entry `key` under its exclusive lock, taken without waiting.
std::expected<Removed, ElfError> remove_entry(const CacheRoot& root, int root_fd, const std::string& key) {
  UniqueFd entry(::openat(root_fd, key.c_str(), directory_flags));
  if (!entry && errno == ENOENT) return Removed::Gone;
  if (!entry) return std::unexpected(IoError::from_errno().at((root.path / key).native()));
  if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0) return Removed::InUse;
  // Another trim may have removed it between the open and the lock.
  struct stat info {};
  if (::fstat(entry.get(), &info) == 0 && info.st_nlink == 0) return Removed::Gone;
  if (::unlinkat(entry.get(), CacheEntry::object, 0) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno().at((root.path / key / CacheEntry::object).native()));
  }
  if (!remove_tree_at(root_fd, key.c_str())) {
    return std::unexpected(IoError::from_errno().at((root.path / key).native()));
  }
  forget_entry(root, key);
  return Removed::Yes;
}

// Removes the listed entries that `doomed` picks, oldest first, while it keeps picking.
template <typename Pick>
std::expected<Removal, ElfError> remove_entries(const CacheRoot& root, const CacheListing& listing, Pick doomed) {
  Removal removal;
  auto root_fd = open_cache_root(root, false);
  if (!root_fd) return std::unexpected(root_fd.error());
  if (!*root_fd) return removal;
  std::uint64_t bytes = listing.bytes();
  for (const EntryListing& entry : listing.entries) {
    if (!doomed(entry, bytes)) continue;
    auto removed = remove_entry(root, (*root_fd)->get(), entry.key);
    if (!removed) return std::unexpected(removed.error());
    if (*removed == Removed::InUse) {
      ++removal.in_use;
      continue;
    }
    bytes -= entry.bytes;
    if (*removed == Removed::Yes) {
      ++removal.removed;
      removal.bytes_removed += entry.bytes;
    }
  }
  return removal;
}

// A stray name in the root or in an entry: a file, a link or a directory.
bool remove_stray(int directory, const std::string& name) {
  return ::unlinkat(directory, name.c_str(), 0) == 0 || (errno == EISDIR && remove_tree_at(directory, name.c_str()));
}

// The files of an entry that do not belong in it.
std::vector<std::string> stray_files(int root_fd, const std::string& key) {
  UniqueFd entry(::openat(root_fd, key.c_str(), directory_flags));
  if (!entry) return {};
  auto names = names_in(entry.get());
  if (!names) return {};
  std::vector<std::string> strays;
  for (NameInDirectory& name : *names) {
    if (name.name != CacheEntry::graph_program && name.name != CacheEntry::object &&
        name.name != CacheEntry::metadata) {
      strays.push_back(std::move(name.name));
    }
  }
  return strays;
}

// A file of a complete entry whose contents differ from those recorded when it was published.
std::optional<std::string> altered_file(const CacheRoot& root, const CacheEntry& entry, const std::string& key) {
  auto record = recorded_entry(root, key);
  if (!record) return std::nullopt;
  for (const auto& [name, digest] : record->digests) {
    auto bytes = entry.read(name.c_str());
    if (!bytes || sha256_hex(*bytes) != digest) return name;
  }
  return std::nullopt;
}

// Calls `read(i)` for each i below `count`, on a few threads when there are many. Listing a
// cache is a few system calls an entry, and their cost, not the work between them, is the time it
// takes: two threads halve it. Should a thread not start, the others do its share.
template <typename Read>
void on_a_few_threads(std::size_t count, const Read& read) {
  constexpr std::size_t chunk = 128;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t first; (first = next.fetch_add(chunk, std::memory_order_relaxed)) < count;) {
      for (std::size_t i = first; i < std::min(first + chunk, count); ++i) read(i);
    }
  };
  std::vector<std::thread> helpers;
  const unsigned wanted = count < 2 * chunk ? 0 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1;
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

// Reads what `detail` asks of one listed entry (its key already set); false when its name turns
// out not to be a directory (or is gone). A name the directory said was a directory is looked at
// itself only for its last use.
bool read_entry(const CacheRoot& root, int root_fd, EntryListing& entry, bool known_directory, ListingDetail detail) {
  if (!known_directory || detail != ListingDetail::Sizes) {
    struct stat info {};
    if (::fstatat(root_fd, entry.key.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) return false;
    entry.last_use = info.st_mtim;
  }
  // "<key>/<file>", built in place: no allocation per file.
  std::array<char, 128> path{};
  std::ranges::copy(entry.key, path.begin());
  path[entry.key.size()] = '/';
  for (const std::string_view file : {CacheEntry::graph_program, CacheEntry::metadata, CacheEntry::object}) {
    std::ranges::copy(file, path.begin() + static_cast<std::ptrdiff_t>(entry.key.size() + 1));
    path[entry.key.size() + 1 + file.size()] = '\0';
    struct stat info {};
    if (::fstatat(root_fd, path.data(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      entry.bytes += static_cast<std::uint64_t>(info.st_size);
    }
  }
  if (detail == ListingDetail::Sources) {
    if (auto record = recorded_entry(root, entry.key)) entry.source = std::move(record->source);
  }
  return true;
}

// Removes the listed entries, least recently used first, until the limits hold.
std::expected<Removal, ElfError> trim_listed(const CacheRoot& root, const CacheListing& listing,
                                             const TrimLimits& limits) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return remove_entries(root, listing, [&](const EntryListing& entry, std::uint64_t bytes) {
    const bool too_old = limits.max_age && now.tv_sec - entry.last_use.tv_sec > limits.max_age->count();
    const bool too_big = limits.max_size && bytes > *limits.max_size;
    return too_old || too_big;
  });
}

}  // namespace

std::uint64_t CacheListing::bytes() const {
  std::uint64_t sum = 0;
  for (const EntryListing& entry : entries) sum += entry.bytes;
  return sum;
}

std::expected<CacheListing, ElfError> list_cache(const CacheRoot& root, ListingDetail detail) {
  CacheListing listing;
  auto root_fd = open_cache_root(root, false);
  if (!root_fd) return std::unexpected(root_fd.error());
  if (!*root_fd) return listing;
  const int at = (*root_fd)->get();
  auto names = names_in(at);
  if (!names) return std::unexpected(names.error().at(root.path.native()));
  std::vector<char> directory;  // for each entry: known to be a directory; then: found to be one
  for (NameInDirectory& name : *names) {
    if (is_key(name.name) && (name.type == DT_DIR || name.type == DT_UNKNOWN)) {
      directory.push_back(name.type == DT_DIR);
      listing.entries.push_back(EntryListing{std::move(name.name), 0, {}, std::nullopt});
    } else if (name.name != records_directory) {
      listing.strays.push_back(std::move(name.name));
    }
  }
  on_a_few_threads(listing.entries.size(), [&](std::size_t i) {
    directory[i] = read_entry(root, at, listing.entries[i], directory[i] != 0, detail);
  });
  if (std::ranges::find(directory, 0) != directory.end()) {
    std::vector<EntryListing> entries;
    for (std::size_t i = 0; i < directory.size(); ++i) {
      if (directory[i]) {
        entries.push_back(std::move(listing.entries[i]));
      } else {
        listing.strays.push_back(std::move(listing.entries[i].key));
      }
    }
    listing.entries = std::move(entries);
  }
  if (detail == ListingDetail::Sizes) {
    std::ranges::sort(listing.entries, {}, &EntryListing::key);
  } else {
    std::ranges::sort(listing.entries, [](const EntryListing& a, const EntryListing& b) {
      return before(a.last_use, b.last_use) || (!before(b.last_use, a.last_use) && a.key < b.key);
    });
  }
  std::ranges::sort(listing.strays);
  return listing;
}

std::expected<Removal, ElfError> trim_cache(const CacheRoot& root, const TrimLimits& limits) {
  auto listing = list_cache(root, ListingDetail::Uses);
  if (!listing) return std::unexpected(listing.error());
  return trim_listed(root, *listing, limits);
}

std::expected<Removal, ElfError> clear_cache(const CacheRoot& root) {
  auto listing = list_cache(root, ListingDetail::Sizes);
  if (!listing) return std::unexpected(listing.error());
  return remove_entries(root, *listing, [](const EntryListing&, std::uint64_t) { return true; });
}

void keep_size_limit(const CacheSettings& settings) {
  if (!settings.max_size) return;
  // One trimmer at a time, and no build waits for it: one that finds the lock taken asks the
  // holder to trim once more (its own entry may have been in use during the holder's pass), and
  // the holder looks for that request after it has let go of the lock, so that a request is never
  // left unseen: either the holder sees it, or the asker finds the lock free and trims itself.
  const std::optional<std::filesystem::path> records = make_records_directory(settings.root);
  if (!records) return;
  UniqueFd lock(::open((*records / trim_lock_name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!lock) return;
  const std::filesystem::path wanted = *records / trim_wanted_name;
  for (bool asked = false;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlink(wanted.c_str());
      auto listing = list_cache(settings.root, ListingDetail::Uses);
      if (listing && listing->bytes() > *settings.max_size) {
        static_cast<void>(trim_listed(settings.root, *listing, TrimLimits{settings.max_size, std::nullopt}));
      }
      ::flock(lock.get(), LOCK_UN);
      if (::access(wanted.c_str(), F_OK) != 0) return;
      continue;
    }
    if (asked) return;
    UniqueFd request(::open(wanted.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!request) return;
    asked = true;
  }
}

std::expected<std::vector<Damage>, ElfError> verify_cache(const CacheRoot& root, bool fix) {
  std::vector<Damage> found;
  auto listing = list_cache(root, ListingDetail::Sizes);
  if (!listing) return std::unexpected(listing.error());
  auto root_fd = open_cache_root(root, false);
  if (!root_fd) return std::unexpected(root_fd.error());
  if (!*root_fd) return found;
  const int at = (*root_fd)->get();
  for (const std::string& stray : listing->strays) {
    found.push_back({stray, "stray"});
    if (fix) remove_stray(at, stray);
  }
  for (const EntryListing& listed : listing->entries) {
    std::optional<std::string> damage;
    std::vector<std::string> strays;
    {
      auto entry = CacheEntry::open(root, listed.key);
      if (!entry) {
        found.push_back({listed.key, entry.error().message()});
        continue;
      }
      if (!*entry || !(*entry)->hold_for_reading()) continue;  // gone, or a build holds it
      const EntryState state = (*entry)->state();
      if (state != EntryState::Complete) {
        damage = describe(state);
      } else if (auto altered = altered_file(root, **entry, listed.key)) {
        damage = *altered + " differs from the file published";
      } else {
        strays = stray_files(at, listed.key);
      }
    }  // the shared lock is released before any removal
    if (damage) {
      found.push_back({listed.key, *damage});
      if (fix) {
        if (auto removed = remove_entry(root, at, listed.key); !removed) return std::unexpected(removed.error());
      }
      continue;
    }
    UniqueFd entry_fd(::openat(at, listed.key.c_str(), directory_flags));
    // A build that took the entry since it was checked may be writing its own files there.
    const bool removable = fix && entry_fd && ::flock(entry_fd.get(), LOCK_EX | LOCK_NB) == 0;
    for (const std::string& stray : strays) {
      found.push_back({listed.key + "/" + stray, "stray"});
      if (removable) remove_stray(entry_fd.get(), stray);
    }
  }
  return found;
}

}  // namespace brelvane
