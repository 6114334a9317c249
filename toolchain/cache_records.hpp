#pragma once
// The cache's bookkeeping, kept beside the entries in <root>/records, a name that no key can take
// (keys are 64 hexadecimal digits):
//
//   records/statistics     the builds' counts: fixed-size records of `record_size` bytes, one
//                          appended by each build, which `read_statistics` sums and compacts into
//                          one. Appending takes a shared lock on the file and compacting an
//                          exclusive one, and a compacted file replaces the old one by a rename,
//                          so that no build's record is lost or counted twice, a crash included.
//   records/entries/<key>  what an entry was made from and of: the name of its source file, for
//                          `list`, and the SHA-256 of each of its files, by which `verify` finds
//                          damage that a build's check of the object cannot see. Lines of text:
//                          "source NAME", then "FILE HEX-DIGEST" for each file.
//   records/trim.lock      held, without waiting, by the one build that trims to the size limit;
//   records/trim.wanted    made by a build that found it held, for the holder to trim again.
//
// Record format (integers little-endian): "BRCS" (4 bytes), a format number 1 (u32), then one u64
// for each counter in the order of `Counter`. A record of another format is skipped.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf/error.hpp"
#include "toolchain/kernel_cache.hpp"
#include "toolchain/remote_entry.hpp"

namespace brelvane {

inline constexpr const char* records_directory = "records";

enum class Counter : unsigned {
  Builds,          // compilations asked of the cache
  LocalHits,       // a complete local entry used
  Compiles,        // the SDK's compiler run
  RemoteHits,      // an entry fetched from the remote store
  RemoteMisses,    // the remote store asked and without the entry
  Stored,          // an entry uploaded to the remote store
  Refused,         // an object of the remote store refused (damaged, over the limit, another key)
  Errors,          // a request to the remote store that failed
  PrivateEntries,  // an entry compiled beside a root whose entry this user may not use
};
inline constexpr std::size_t counter_count = 9;

struct CacheCounts {
  std::array<std::uint64_t, counter_count> values{};
  std::uint64_t& operator[](Counter counter) { return values[static_cast<unsigned>(counter)]; }
  std::uint64_t operator[](Counter counter) const { return values[static_cast<unsigned>(counter)]; }
};

inline constexpr std::size_t record_size = 8 + 8 * counter_count;

// The records directory of `root` as a path.
std::filesystem::path records_path(const CacheRoot& root);

// The records directory, made as open as the root when missing; nothing when it cannot be.
std::optional<std::filesystem::path> make_records_directory(const CacheRoot& root);

// Appends one build's counts. Never fails a build: counts that cannot be written are lost.
void record_build(const CacheRoot& root, const CacheCounts& counts);

// The counts since they were last zeroed. With `compact`, the records are replaced by their sum
// (when the file can be written).
std::expected<CacheCounts, ElfError> read_statistics(const CacheRoot& root, bool compact);

// Sets every count to zero.
std::expected<void, ElfError> zero_statistics(const CacheRoot& root);

struct EntryRecord {
  std::string source;                                        // the source file's name
  std::vector<std::pair<std::string, std::string>> digests;  // file name, SHA-256 in hexadecimal
};

// Keeps the record of `key`'s entry, published from `files` compiled from `source`; best effort.
void record_entry(const CacheRoot& root, const std::string& key, const std::filesystem::path& source,
                  const EntryFiles& files);
// The record kept for `key`, or nothing.
std::optional<EntryRecord> recorded_entry(const CacheRoot& root, const std::string& key);
void forget_entry(const CacheRoot& root, const std::string& key);

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::span<const std::byte> bytes);

// Whether `name` can be a key: 64 lower-case hexadecimal digits.
bool is_key(std::string_view name);

}  // namespace brelvane
