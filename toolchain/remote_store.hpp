#pragma once
// The remote kernel store: kernel cache entries shared between machines over HTTP. Named by
// IPU_KERNEL_CACHE_REMOTE (an http:// or https:// URL), it holds each entry as one object,
// <URL>/<key>.kernel-entry (format in toolchain/remote_entry.hpp), fetched with GET when the
// local entry is missing and written with one PUT after a local compile. It only ever saves work:
// any fault of the network or the server is one warning on standard error, after which the build
// asks nothing more of the store and goes on locally, and nothing fetched is used or published
// before the whole object has been checked.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/kernel_cache.hpp"

namespace brelvane {

class CacheEntry;
struct CurlLibrary;

inline constexpr const char* remote_variable = "IPU_KERNEL_CACHE_REMOTE";
inline constexpr const char* remote_read_only_variable = "IPU_KERNEL_CACHE_REMOTE_READ_ONLY";
inline constexpr const char* remote_connect_timeout_variable = "IPU_KERNEL_CACHE_REMOTE_CONNECT_TIMEOUT";
inline constexpr const char* remote_timeout_variable = "IPU_KERNEL_CACHE_REMOTE_TIMEOUT";

struct RemoteSettings {
  std::string url;                   // as given; it may hold credentials, so it is never shown
  std::string shown;                 // the URL without user name, password and login options
  std::vector<std::string> secrets;  // the credentials as a message could spell them, masked in every text
  bool read_only = false;
  long connect_timeout_ms = 2000;   // to have a connection, name resolution included
  long transfer_timeout_ms = 5000;  // for a whole request, connection included
};

class RemoteStore {
 public:
  // The store the environment names, or nothing when IPU_KERNEL_CACHE_REMOTE is unset or empty.
  // A malformed setting, or a libcurl that cannot be loaded, is one warning and no store.
  static std::optional<RemoteStore> from_environment(const EnvironmentLookup& lookup);
  static std::optional<RemoteStore> from_environment();

  const RemoteSettings& settings() const { return settings_; }

  // Fetches the entry of `key` into `entry` (emptied, and this build's to write) and publishes it
  // as a compilation would. kernel.o's bytes on a hit; nothing on a miss or any fault, with the
  // entry left empty.
  std::optional<std::vector<std::byte>> fetch_into(CacheEntry& entry, const std::string& key);

  // Uploads the complete `entry` of `key` (its kernel.o being `object`), unless the store is
  // read-only or has failed in this build.
  void store(const CacheEntry& entry, const std::string& key, std::span<const std::byte> object);

 private:
  RemoteStore(RemoteSettings settings, const CurlLibrary& curl) : settings_(std::move(settings)), curl_(&curl) {}

  // One warning and one event; for an `error`, the store is left alone from then on.
  void fault(const std::string& key, std::string_view outcome, std::string_view reason);

  RemoteSettings settings_;
  const CurlLibrary* curl_;
  bool failed_ = false;
};

}  // namespace brelvane
