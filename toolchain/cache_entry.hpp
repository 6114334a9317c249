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

namespace brelvane {

enum class EntryState {
  Complete,
  Absent,      // nothing of the entry exists
  Incomplete,  // a file is missing, is not a regular file, or cannot be read
  Invalid,     // kernel.o is there but is not a usable object
};

std::string_view describe(EntryState state);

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

  // The descriptor through which the lock is held; the SDK programs inherit it, so that a
  // program left running by a killed build keeps other builders out until it ends.
  int lock_descriptor() const { return lock_file_ ? lock_file_.get() : directory_.get(); }

  // Removes everything in the entry, kernel.o first so that it is incomplete from then on. From
  // here until kernel.o is published, a signal that ends the build removes kernel.gp too.
  std::expected<void, ElfError> clear();

  // A new file `name` + ".partial" in the entry, for writing; removed unless published.
  std::expected<UniqueFd, ElfError> create_partial(const char* name);
  // Reads back a partial file, flushes it to disk and renames it to `name`.
  std::expected<std::vector<std::byte>, ElfError> read_partial(const char* name) const;
  std::expected<void, ElfError> publish(const char* name);
  // A published file of the entry, read through the entry's directory.
  std::expected<std::vector<std::byte>, ElfError> read(const char* name) const;

  CacheEntry(CacheEntry&&) noexcept = default;
  CacheEntry& operator=(CacheEntry&&) noexcept = default;
  ~CacheEntry();

 private:
  CacheEntry(std::filesystem::path path, UniqueFd directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  ElfError repair_failure(std::string_view name, const IoError& error) const;
  std::expected<void, ElfError> lock_with_file(bool& announced);

  std::filesystem::path path_;
  UniqueFd directory_;
  // Only where the file system refuses a lock on a directory (network file systems lock only
  // files open for writing): the lock file, removed by its holder.
  UniqueFd lock_file_;
  SignalCleanup lock_cleanup_;
  SignalCleanup graph_program_cleanup_;
  // The partial files not yet published, each removed on a signal.
  std::vector<std::pair<std::string, SignalCleanup>> partials_;
};

}  // namespace brelvane
