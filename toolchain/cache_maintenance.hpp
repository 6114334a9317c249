#pragma once
// Looking after a kernel cache: its entries listed with size and last use, trimmed least recently
// used first to a size or an age, cleared, and verified as a build checks an entry before use.
//
// An entry is removed only under its exclusive lock, taken without waiting: an entry that a build
// is building (exclusive lock) or reading (shared lock) is left alone and counted as in use, so
// that trimming never removes what a build holds and never makes a build wait for more than the
// removal of one entry. kernel.o goes first, so that an entry half removed is one that a build
// finds incomplete.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "elf/error.hpp"
#include "toolchain/cache_settings.hpp"

namespace brelvane {

struct EntryListing {
  std::string key;
  std::uint64_t bytes = 0;            // the sizes of the entry's regular files
  timespec last_use{};                // the entry directory's modification time, set by every use
  std::optional<std::string> source;  // the source file's name, when recorded
};

struct CacheListing {
  std::vector<EntryListing> entries;  // oldest use first
  std::vector<std::string> strays;    // names in the root that are neither entries nor the records
  std::uint64_t bytes() const;
};

// The entries of `root`; an absent root has none. `sources` reads the recorded source names too.
std::expected<CacheListing, ElfError> list_cache(const CacheRoot& root, bool sources);

struct TrimLimits {
  std::optional<std::uint64_t> max_size;        // remove until the entries take at most this
  std::optional<std::chrono::seconds> max_age;  // remove every entry unused for longer
};

struct Removal {
  std::size_t removed = 0;
  std::uint64_t bytes_removed = 0;
  std::size_t in_use = 0;  // entries that would have gone but a build holds
};

// Removes entries, least recently used first, until the limits hold.
std::expected<Removal, ElfError> trim_cache(const CacheRoot& root, const TrimLimits& limits);

// Removes every entry that no build holds.
std::expected<Removal, ElfError> clear_cache(const CacheRoot& root);

// After a build added an entry (and let go of it): when the cache is over the size limit, trims it
// to the limit; when another build is trimming, asks that one to trim again rather than wait.
// Never fails: a cache that cannot be trimmed stays as it is.
void keep_size_limit(const CacheSettings& settings);

struct Damage {
  std::string name;  // the entry's key, the stray's name, or "<key>/<file>"
  std::string what;  // "incomplete", "invalid", "stray", ...
};

// Every entry checked as a build checks it before use, and every name that does not belong; with
// `fix`, each one found is removed (an entry that a build holds is neither checked nor removed).
std::expected<std::vector<Damage>, ElfError> verify_cache(const CacheRoot& root, bool fix);

}  // namespace brelvane
