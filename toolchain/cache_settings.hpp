#pragma once
// Everything the environment says about the kernel cache, read once by a program's command line
// into one value that is passed down: where the cache lives, how far its entries are trusted, the
// size limit that builds keep, and the remote store. Nothing below the command line reads the
// environment, so a build's inputs are its arguments and a test states them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/environment.hpp"
#include "toolchain/kernel_cache.hpp"

namespace brelvane {

inline constexpr const char* max_size_variable = "IPU_KERNEL_CACHE_MAX_SIZE";
inline constexpr const char* remote_variable = "IPU_KERNEL_CACHE_REMOTE";
inline constexpr const char* remote_read_only_variable = "IPU_KERNEL_CACHE_REMOTE_READ_ONLY";
inline constexpr const char* remote_connect_timeout_variable = "IPU_KERNEL_CACHE_REMOTE_CONNECT_TIMEOUT";
inline constexpr const char* remote_timeout_variable = "IPU_KERNEL_CACHE_REMOTE_TIMEOUT";

// The remote store as the environment names it. Its URL is checked only when a build first needs
// the store (that takes libcurl, which a build that hits its local cache never loads); a time
// limit that cannot be read is kept as `problem` and told then, as one warning.
struct RemoteConfig {
  std::string url;  // as given; it may hold credentials, so it is never shown
  bool read_only = false;
  long connect_timeout_ms = 2000;   // to have a connection, name resolution included
  long transfer_timeout_ms = 5000;  // for a whole request, connection included
  std::optional<std::string> problem;
};

struct CacheSettings {
  CacheRoot root;
  // The size the cache is trimmed to after a build adds an entry; none: the cache is never
  // trimmed by a build.
  std::optional<std::uint64_t> max_size;
  std::optional<RemoteConfig> remote;  // none when IPU_KERNEL_CACHE_REMOTE is unset or empty
};

// The settings `lookup` gives. Fails only on a size limit that cannot be read, for a limit
// silently ignored would let the cache fill the disk it was set to protect.
std::expected<CacheSettings, std::string> read_cache_settings(const EnvironmentLookup& lookup);

// A size: decimal digits, optionally followed by K, M, G or T (powers of 1024), above 0.
std::optional<std::uint64_t> parse_size(std::string_view text);

// The message for a size that `parse_size` refuses, named `what` ("IPU_KERNEL_CACHE_MAX_SIZE=x",
// "--max-size x").
std::string not_a_size(std::string_view what);

}  // namespace brelvane
