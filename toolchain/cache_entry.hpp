#pragma once
// One entry of the kernel cache, reached through directory descriptors.
//
// Protocol. Readers take no lock: a present, regular and parseable kernel.o next to regular
// kernel.gp and kernel.json is a complete entry. A builder holds an exclusive lock on the entry
// directory, looks at the entry again (another builder may have finished it meanwhile), empties
// it, lets the compiler write kernel.gp, writes kernel.json and kernel.o under temporary names,
// and renames them into place, kernel.o last. A reader therefore never sees half a file, and a
// builder killed at any moment leaves an entry that the next build finds incomplete and rebuilds.
//
// Under the shared temporary directory every directory is opened without following links and
// checked private to the current user before it is used, and the files are reached relative to
// the checked descriptors, so a path swapped after the check is never followed.
//
// In a root that every user may write (a team's cache of mode 1777), an entry is trusted as the
// kernel trusts a symbolic link in such a directory (fs.protected_symlinks): only when it, and
// each of its files, belongs to this user or to the root's owner. Another user's entry is refused
// as one that cannot be read is, and the build compiles into a private entry. A root that only
// its group may write trusts the group: every entry in it is used.
//
// Readers hold a shared lock on the entry directory while they read it, taken without waiting
// (a builder's exclusive lock makes them read without one, as before): trimming the cache takes
// the exclusive lock without waiting and leaves alone any entry it cannot get, so an entry that a
// build is reading or building is never removed. A builder that waited for the lock of an entry
// that trimming removed meanwhile finds it removed and starts again on a new directory.
//
// A non-directory at an entry's name (a file, a link that leads nowhere) is damage like any
// other: it is removed and the entry built.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf/error.hpp"
#include "support/file.hpp"
#include "support/signal_cleanup.hpp"
#include "toolchain/kernel_cache.hpp"
#include "toolchain/remote_entry.hpp"

namespace brelvane {

enum class EntryState {
  Complete,
  Absent,      // nothing of the entry exists
  Incomplete,  // a file is missing, is not a regular file, or cannot be read
  Invalid,     // kernel.o is there but is not a usable object
};

std::string_view describe(EntryState state);

// Opens the cache's root (creating it when asked) as every use of the cache does, the last-resort
// root under the shared temporary directory checked private to this user; nothing when it is
// absent.
std::expected<std::optional<UniqueFd>, ElfError> open_cache_root(const CacheRoot& root, bool create);

// Who may own an entry and its files for them to be used: anyone, or, in a root that every user
// may write, this user and the root's owner.
struct EntryTrust {
  bool checked = false;
  uid_t root_owner = 0;
  bool trusts(uid_t owner) const;
};

class CacheEntry {
 public:
  static constexpr const char* graph_program = "kernel.gp";
  static constexpr const char* object = "kernel.o";
  static constexpr const char* metadata = "kernel.json";

  // The entry of `key` if its root and directory exist; nothing otherwise.
  static std::expected<std::optional<CacheEntry>, ElfError> open(const CacheRoot& root, const std::string& key);
  // The entry of `key`, creating the root and the entry directory as needed.
  static std::expected<CacheEntry, ElfError> create(const CacheRoot& root, const std::string& key);

  const std::filesystem::path& path() const { return path_; }

  // Whether the entry can be reused; `object_bytes`, when given, receives kernel.o's contents.
  EntryState state(std::vector<std::byte>* object_bytes = nullptr) const;

  // A new entry at `path` that no other build knows of (inside the build's private work
  // directory): built like any other, without a lock, and removed with the directory.
  static std::expected<CacheEntry, ElfError> create_private(const std::filesystem::path& path);

  // Waits for the exclusive right to build this entry; released when the entry is destroyed.
  // A wait of more than about a second is announced once on standard error, with the holder's
  // process where the system tells it.
  std::expected<void, ElfError> lock();

  // Removes everything in the entry, kernel.o first so that it is incomplete from then on. From
  // here until kernel.o is published, a signal that ends the build removes kernel.gp too.
  std::expected<void, ElfError> clear();

  // A shared lock that keeps trimming away while this build reads the entry; false when a
  // builder holds the entry (or locks are not to be had), and the entry is read without it.
  bool hold_for_reading();

  // Whether the entry's directory has been removed since it was opened (by trimming, while this
  // build waited for its lock).
  bool removed() const;

  // Records a use of the entry: its directory's times set to now, with one system call. The
  // entries least recently used are the first that trimming removes.
  void touch() const;

  // A new file `name` + ".partial" in the entry, for writing; removed unless published.
  std::expected<UniqueFd, ElfError> create_partial(const char* name);
  // Reads back a partial file.
  std::expected<std::vector<std::byte>, ElfError> read_partial(const char* name) const;

  // Completes the entry: each partial file flushed to disk and renamed into place, kernel.gp and
  // kernel.json before kernel.o, so that a present kernel.o still means a complete entry. The one
  // way an entry is published, whether compiled here or fetched.
  std::expected<void, ElfError> publish_entry();
  // Writes `files` as partial files and publishes them.
  std::expected<void, ElfError> publish_files(const EntryFiles& files);
  // A published file of the entry, read through the entry's directory.
  std::expected<std::vector<std::byte>, ElfError> read(const char* name) const;

  // The size of the regular file `name` in the entry; nothing when it is missing or not regular.
  std::optional<std::uint64_t> regular_size(const std::string& name) const;

  static std::string partial_name(const char* name) { return std::string(name) + ".partial"; }

  CacheEntry(CacheEntry&&) noexcept = default;
  // An entry's registrations refer to its directory descriptor; one replaced by another would
  // leave neither the old entry's partial files removed nor its lock file.
  CacheEntry& operator=(CacheEntry&&) = delete;
  ~CacheEntry();

 private:
  CacheEntry(std::filesystem::path path, UniqueFd directory, EntryTrust trust = {})
      : path_(std::move(path)), directory_(std::move(directory)), trust_(trust) {}

  ElfError repair_failure(std::string_view name, const IoError& error) const;
  std::expected<void, ElfError> publish(const char* name);
  std::expected<void, ElfError> lock_with_file(bool& announced);

  std::filesystem::path path_;
  UniqueFd directory_;
  EntryTrust trust_;
  // Only where the file system refuses a lock on a directory (network file systems lock only
  // files open for writing): the lock file, removed by its holder.
  UniqueFd lock_file_;
  SignalCleanup lock_cleanup_;
  SignalCleanup graph_program_cleanup_;
  // The partial files not yet published, each removed on a signal.
  std::vector<std::pair<std::string, SignalCleanup>> partials_;
};

}  // namespace brelvane
