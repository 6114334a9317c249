/*
 * Turns requests to a backend into outcomes. Uploads and downloads share one object name per key
 * and the encoding of remote_entry, and a fetched object becomes files only through the decoder.
 * Failures pass through `fault`, which masks credentials before the text reaches the log or
 * standard error. An `Error` also sets `failed_`, which `store` consults before it does any work.
 */
#include "toolchain/remote_store.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "support/escape.hpp"
#include "support/log.hpp"

namespace brelvane {

namespace {

// `text` with every credential of the URL masked.
std::string masked(const RemoteSettings& settings, std::string text) {
  for (const std::string& secret : settings.secrets) {
    // The search resumes behind the three asterisks, so a replacement is not itself searched.
    // Secrets must not be empty: an empty one matches at each position and the loop would never
    // end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void report(const RemoteSettings& settings, const std::string& key, RemoteOutcome outcome,
            std::string_view reason = {}) {
  if (!log_enabled(LogLevel::Info)) return;
  const std::string shown(describe(outcome));
  if (reason.empty()) {
    log_event(LogLevel::Info, "remote kernel cache", {{"remote", shown}, {"key", key}, {"url", settings.shown}});
  } else {
    log_event(LogLevel::Info, "remote kernel cache",
              {{"remote", shown}, {"key", key}, {"url", settings.shown}, {"reason", std::string(reason)}});
  }
}

std::string object_name(const std::string& key) { return key + std::string(remote_entry_suffix); }

}  // namespace

std::string_view describe(RemoteOutcome outcome) {
  switch (outcome) {
    case RemoteOutcome::Hit:
      return "hit";
    case RemoteOutcome::Miss:
      return "miss";
    case RemoteOutcome::Stored:
      return "stored";
    case RemoteOutcome::Refused:
      return "refused";
    case RemoteOutcome::Error:
      return "error";
  }
  return {};
}

// `where` follows the word "cache" directly, so a caller that names a place supplies the leading
// space, as `fault` does.
void warn_remote(std::string_view where, std::string_view reason) {
  const std::string line =
      fmt::format("warning: remote kernel cache{}: {}\n", escaped_in_message(where), escaped_in_message(reason));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

RemoteOutcome RemoteStore::fault(const std::string& key, RemoteOutcome outcome, std::string_view reason) {
  const std::string text = masked(settings_, std::string(reason));
  // A refusal does not set the flag: after a damaged object is refused, a later `store` may still
  // replace it with a good one.
  if (outcome == RemoteOutcome::Error) failed_ = true;
  report(settings_, key, outcome, text);
  warn_remote(" " + settings_.shown, text);
  return outcome;
}

Fetched RemoteStore::fetch(const std::string& key) {
  const std::string name = object_name(key);
  auto got = backend_->get(name);
  if (!got) {
    const RemoteOutcome outcome =
        got.error().kind == StoreFailure::Kind::Refused ? RemoteOutcome::Refused : RemoteOutcome::Error;
    return {fault(key, outcome, fmt::format("GET {}: {}", name, got.error().reason)), std::nullopt};
  }
  // Two layers: the outer one failed if the request did, while an empty inner one is a normal
  // answer that the object is absent, logged without a warning.
  if (!*got) {
    report(settings_, key, RemoteOutcome::Miss);
    return {RemoteOutcome::Miss, std::nullopt};
  }
  auto files = decode_remote_entry(**got, key);
  if (!files) return {fault(key, RemoteOutcome::Refused, fmt::format("refused {}: {}", name, files.error())), {}};
  report(settings_, key, RemoteOutcome::Hit);
  return {RemoteOutcome::Hit, std::move(*files)};
}

std::optional<RemoteOutcome> RemoteStore::store(const std::string& key, const EntryFiles& files) {
  if (settings_.read_only || failed_) return std::nullopt;
  const std::string name = object_name(key);
  auto encoded = encode_remote_entry(key, files);
  // An entry over the size limit ends here as an `Error` too, before any request, and later
  // uploads are then skipped.
  if (!encoded) return fault(key, RemoteOutcome::Error, fmt::format("cannot upload the entry: {}", encoded.error()));
  if (auto put = backend_->put(name, *encoded); !put) {
    return fault(key, RemoteOutcome::Error, fmt::format("PUT {}: {}", name, put.error().reason));
  }
  report(settings_, key, RemoteOutcome::Stored);
  return RemoteOutcome::Stored;
}

}  // namespace brelvane
