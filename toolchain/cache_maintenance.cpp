#include "toolchain/cache_maintenance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "support/file.hpp"
#include "support/signal_cleanup.hpp"
#include "toolchain/cache_entry.hpp"
#include "toolchain/cache_records.hpp"

namespace brelvane {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* trim_lock_name = "trim.lock";
constexpr const char* trim_wanted_name = "trim.wanted";

// The names in an open directory, less "." and "..".
std::expected<std::vector<std::string>, IoError> names_in(int directory) {
  UniqueFd listing_fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) return std::unexpected(IoError::from_errno());
  static_cast<void>(listing_fd.release());
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(listing)) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// The open root, or nothing when there is none.
std::expected<std::optional<UniqueFd>, ElfError> open_root(const CacheRoot& root) {
  const std::filesystem::path path = root.path.empty() ? std::filesystem::path(".") : root.path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::nullopt;
  if (!fd) return std::unexpected(IoError::from_errno().at(path.native()));
  return std::optional<UniqueFd>(std::move(fd));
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
  auto root_fd = open_root(root);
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
  for (const std::string& name : *names) {
    if (name != CacheEntry::graph_program && name != CacheEntry::object && name != CacheEntry::metadata) {
      strays.push_back(name);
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

}  // namespace

std::uint64_t CacheListing::bytes() const {
  std::uint64_t sum = 0;
  for (const EntryListing& entry : entries) sum += entry.bytes;
  return sum;
}

std::expected<CacheListing, ElfError> list_cache(const CacheRoot& root, bool sources) {
  CacheListing listing;
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  if (!*root_fd) return listing;
  const int at = (*root_fd)->get();
  auto names = names_in(at);
  if (!names) return std::unexpected(names.error().at(root.path.native()));
  for (std::string& name : *names) {
    if (name == records_directory) continue;
    struct stat info {};
    if (!is_key(name) || ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
      listing.strays.push_back(std::move(name));
      continue;
    }
    EntryListing entry{std::move(name), 0, info.st_mtim, std::nullopt};
    for (const char* file : {CacheEntry::graph_program, CacheEntry::metadata, CacheEntry::object}) {
      struct stat file_info {};
      const std::string path = entry.key + "/" + file;
      if (::fstatat(at, path.c_str(), &file_info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file_info.st_mode)) {
        entry.bytes += static_cast<std::uint64_t>(file_info.st_size);
      }
    }
    if (sources) {
      if (auto record = recorded_entry(root, entry.key)) entry.source = record->source;
    }
    listing.entries.push_back(std::move(entry));
  }
  std::ranges::sort(listing.entries, [](const EntryListing& a, const EntryListing& b) {
    return before(a.last_use, b.last_use) || (!before(b.last_use, a.last_use) && a.key < b.key);
  });
  std::ranges::sort(listing.strays);
  return listing;
}

std::expected<Removal, ElfError> trim_cache(const CacheRoot& root, const TrimLimits& limits) {
  auto listing = list_cache(root, false);
  if (!listing) return std::unexpected(listing.error());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return remove_entries(root, *listing, [&](const EntryListing& entry, std::uint64_t bytes) {
    const bool too_old = limits.max_age && now.tv_sec - entry.last_use.tv_sec > limits.max_age->count();
    const bool too_big = limits.max_size && bytes > *limits.max_size;
    return too_old || too_big;
  });
}

std::expected<Removal, ElfError> clear_cache(const CacheRoot& root) {
  auto listing = list_cache(root, false);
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
      auto listing = list_cache(settings.root, false);
      if (listing && listing->bytes() > *settings.max_size) {
        static_cast<void>(trim_cache(settings.root, TrimLimits{settings.max_size, std::nullopt}));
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
  auto listing = list_cache(root, false);
  if (!listing) return std::unexpected(listing.error());
  auto root_fd = open_root(root);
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
