#pragma once
// The remote kernel store: kernel cache entries shared between machines. Named by
// IPU_KERNEL_CACHE_REMOTE (an http:// or https:// URL), it holds each entry as one object,
// <URL>/<key>.kernel-entry (format in toolchain/remote_entry.hpp), fetched when the local entry is
// missing and written once after a local compile. It only ever saves work: any fault of the
// network or the server is one warning on standard error, after which the build asks nothing more
// of the store and goes on locally, and nothing fetched is returned before the whole object has
// been checked. The objects travel through a `RemoteBackend`; the caller publishes what it gets
// (CacheEntry::publish_files).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/cache_settings.hpp"
#include "toolchain/remote_backend.hpp"
#include "toolchain/remote_entry.hpp"

namespace brelvane {

// The store's URL as it may be shown, and the credentials every text is cleaned of.
struct RemoteSettings {
  std::string shown;                 // the URL without user name, password and login options
  std::vector<std::string> secrets;  // the credentials as a message could spell them, masked in every text
  bool read_only = false;
};

// What one request to the store came to; each outcome is one log event of its own.
enum class RemoteOutcome { Hit, Miss, Stored, Refused, Error };

std::string_view describe(RemoteOutcome outcome);

struct Fetched {
  RemoteOutcome outcome;
  std::optional<EntryFiles> files;  // on a hit
};

class RemoteStore {
 public:
  // The store `config` names, over libcurl. A malformed setting, a libcurl that cannot be loaded
  // or one that refuses an option the requests need, is one warning and no store.
  static std::optional<RemoteStore> open(const RemoteConfig& config);

  RemoteStore(RemoteSettings settings, std::unique_ptr<RemoteBackend> backend)
      : settings_(std::move(settings)), backend_(std::move(backend)) {}

  const RemoteSettings& settings() const { return settings_; }

  // The checked files of `key`'s entry on a hit.
  Fetched fetch(const std::string& key);

  // Uploads the files of `key`'s entry, unless the store is read-only or has failed in this build.
  // Nothing (no request made) or the outcome.
  std::optional<RemoteOutcome> store(const std::string& key, const EntryFiles& files);

  // A failure of this build's own around the store (an entry it fetched cannot be published, one
  // it compiled cannot be read back for upload): an error like the store's, with its warning.
  RemoteOutcome failed(const std::string& key, std::string_view reason) {
    return fault(key, RemoteOutcome::Error, reason);
  }

 private:
  // One warning and one event; after an error the store is left alone.
  RemoteOutcome fault(const std::string& key, RemoteOutcome outcome, std::string_view reason);

  RemoteSettings settings_;
  std::unique_ptr<RemoteBackend> backend_;
  bool failed_ = false;
};

// One warning on standard error: "warning: remote kernel cache{where}: {reason}".
void warn_remote(std::string_view where, std::string_view reason);

}  // namespace brelvane
