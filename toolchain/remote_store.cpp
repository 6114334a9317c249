#include "toolchain/remote_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/decimal.hpp"
#include "support/escape.hpp"
#include "support/log.hpp"
#include "toolchain/cache_entry.hpp"
#include "toolchain/curl_library.hpp"
#include "toolchain/remote_entry.hpp"

namespace brelvane {

namespace {

// A URL handle of libcurl's, freed on every way out.
struct UrlHandle {
  const CurlLibrary& curl;
  CURLU* handle = curl.url();

  UrlHandle(const CurlLibrary& library) : curl(library) {}  // NOLINT: converts implicitly
  ~UrlHandle() { curl.url_cleanup(handle); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // A part of the URL, or nothing when it is absent.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (handle == nullptr || curl.url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string value(text);
    curl.free(text);
    return value;
  }
  bool set(CURLUPart part, const char* value) const {
    return handle != nullptr && curl.url_set(handle, part, value, 0) == CURLUE_OK;
  }
};

// Reads the URL into `settings`: its shown form and its credentials.
std::expected<void, std::string> read_url(const CurlLibrary& curl, RemoteSettings& settings) {
  const auto not_a_url = [] { return fmt::format("{} is not an http:// or https:// URL", remote_variable); };
  UrlHandle url(curl);
  if (!url.set(CURLUPART_URL, settings.url.c_str())) return std::unexpected(not_a_url());
  auto scheme = url.get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::unexpected(not_a_url());
  if (url.get(CURLUPART_QUERY) || url.get(CURLUPART_FRAGMENT)) {
    return std::unexpected(
        fmt::format("{} has a query or a fragment, where the keys are to be appended", remote_variable));
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    for (unsigned flags : {0U, unsigned{CURLU_URLDECODE}}) {
      if (auto secret = url.get(part, flags); secret && !secret->empty()) settings.secrets.push_back(*secret);
    }
  }
  if (!url.set(CURLUPART_USER, nullptr) || !url.set(CURLUPART_PASSWORD, nullptr) ||
      !url.set(CURLUPART_OPTIONS, nullptr)) {
    return std::unexpected(not_a_url());
  }
  auto shown = url.get(CURLUPART_URL);
  if (!shown) return std::unexpected(not_a_url());
  settings.shown = std::move(*shown);
  return {};
}

// A time limit given in seconds ("2", "0.5"), as milliseconds: decimal digits with at most one
// point, rounded to the nearest millisecond and at least one. Read here, digit by digit: the
// standard library's floating-point conversion would load the maths library into every build.
std::expected<long, std::string> read_seconds(const EnvironmentLookup& lookup, const char* variable, long fallback) {
  auto value = lookup(variable);
  if (!value || value->empty()) return fallback;
  const auto not_seconds = [&] {
    return std::unexpected(fmt::format("{}={} is not a number of seconds above 0 and at most 3600", variable, *value));
  };
  const std::string_view text = *value;
  const std::size_t point = std::min(text.find('.'), text.size());
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = text.substr(std::min(point + 1, text.size()));
  const std::optional<std::uint32_t> seconds = whole.empty() ? 0 : parse_decimal_u32(whole);
  const bool fraction_digits = std::ranges::all_of(fraction, [](char c) { return c >= '0' && c <= '9'; });
  if (!seconds || !fraction_digits || (whole.empty() && fraction.empty()) || *seconds > 3600) return not_seconds();
  // Whole milliseconds from the first three decimals; the rest only rounds, or makes 0 above 0 and
  // 3600 above 3600.
  long thousandths = 0;
  for (std::size_t i = 0; i < 3; ++i) thousandths = thousandths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  long milliseconds = *seconds * 1000L + thousandths;
  const std::string_view beyond = fraction.substr(std::min<std::size_t>(3, fraction.size()));
  const bool more = beyond.find_first_not_of('0') != std::string_view::npos;
  constexpr long most = 3600 * 1000;
  if (milliseconds > most || (milliseconds == most && more) || (milliseconds == 0 && !more)) return not_seconds();
  if (!beyond.empty() && beyond[0] >= '5') ++milliseconds;
  return std::max(1L, milliseconds);
}

std::expected<RemoteSettings, std::string> read_settings(const CurlLibrary& curl, std::string url,
                                                         const EnvironmentLookup& lookup) {
  RemoteSettings settings;
  settings.url = std::move(url);
  if (auto read = read_url(curl, settings); !read) return std::unexpected(read.error());
  auto read_only = lookup(remote_read_only_variable);
  settings.read_only = read_only && !read_only->empty() && *read_only != "0";
  auto connect = read_seconds(lookup, remote_connect_timeout_variable, settings.connect_timeout_ms);
  if (!connect) return std::unexpected(connect.error());
  auto transfer = read_seconds(lookup, remote_timeout_variable, settings.transfer_timeout_ms);
  if (!transfer) return std::unexpected(transfer.error());
  settings.connect_timeout_ms = *connect;
  settings.transfer_timeout_ms = *transfer;
  return settings;
}

// `text` with every credential of the URL masked.
std::string masked(const RemoteSettings& settings, std::string text) {
  for (const std::string& secret : settings.secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void warn(std::string_view where, std::string_view reason) {
  const std::string line =
      fmt::format("warning: remote kernel cache{}: {}\n", escaped_in_message(where), escaped_in_message(reason));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report(const RemoteSettings& settings, const std::string& key, std::string_view outcome,
            std::string_view reason = {}) {
  if (!log_enabled(LogLevel::Info)) return;
  if (reason.empty()) {
    log_event(LogLevel::Info, "remote kernel cache",
              {{"remote", std::string(outcome)}, {"key", key}, {"url", settings.shown}});
  } else {
    log_event(
        LogLevel::Info, "remote kernel cache",
        {{"remote", std::string(outcome)}, {"key", key}, {"url", settings.shown}, {"reason", std::string(reason)}});
  }
}

std::string object_name(const std::string& key) { return key + std::string(remote_entry_suffix); }

// The URL of the object of `key`: the store's path with the object's name appended.
std::optional<std::string> object_url(const CurlLibrary& curl, const RemoteSettings& settings, const std::string& key) {
  UrlHandle url(curl);
  if (!url.set(CURLUPART_URL, settings.url.c_str())) return {};
  std::string path = url.get(CURLUPART_PATH).value_or("/");
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/' + object_name(key);
  if (!url.set(CURLUPART_PATH, path.c_str())) return {};
  return url.get(CURLUPART_URL);
}

// The body of a GET, up to the size limit.
struct Download {
  std::vector<std::byte> body;
  bool over_limit = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  const std::size_t length = size * count;
  if (length > remote_entry_limit - download->body.size()) {
    download->over_limit = true;
    return 0;  // anything but `length` ends the transfer
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  download->body.insert(download->body.end(), bytes, bytes + length);
  return length;
}

std::size_t give_body(char* buffer, std::size_t size, std::size_t count, void* context) {
  auto* rest = static_cast<std::span<const std::byte>*>(context);
  const std::size_t length = std::min(size * count, rest->size());
  std::copy_n(rest->data(), length, reinterpret_cast<std::byte*>(buffer));
  *rest = rest->subspan(length);
  return length;
}

std::size_t drop_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct ResponseFailure {
  std::string reason;
  bool over_limit = false;
};

// One request on a handle of its own: the limits and protocols of the settings, no redirects, and
// no Expect: a store answers a PUT at once. libcurl's signal handling stays on: it ignores SIGPIPE
// while it works, so a server that drops the connection is an error of the request, not the end
// of the build (its name lookups run in a thread, without SIGALRM).
class Request {
 public:
  Request(const CurlLibrary& curl, const RemoteSettings& settings, const std::string& url)
      : curl_(curl), handle_(curl.easy_init()) {
    if (handle_ == nullptr) return;
    headers_ = curl.slist_append(nullptr, "Expect:");
    curl.easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl.easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
    curl.easy_setopt(handle_, CURLOPT_TIMEOUT_MS, settings.transfer_timeout_ms);
    curl.easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
    curl.easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl.easy_setopt(handle_, CURLOPT_USERAGENT, "brelvane");
    curl.easy_setopt(handle_, CURLOPT_WRITEFUNCTION, drop_body);
  }
  ~Request() {
    if (handle_ != nullptr) curl_.easy_cleanup(handle_);
    curl_.slist_free_all(headers_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::expected<long, ResponseFailure> get(Download& download) {
    if (handle_ == nullptr) return std::unexpected(ResponseFailure{"libcurl cannot make a request"});
    curl_.easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(remote_entry_limit));
    curl_.easy_setopt(handle_, CURLOPT_WRITEFUNCTION, take_body);
    curl_.easy_setopt(handle_, CURLOPT_WRITEDATA, &download);
    auto status = perform();
    if (!status && (download.over_limit || status.error().over_limit)) {
      return std::unexpected(
          ResponseFailure{fmt::format("object is over the limit of {} bytes", remote_entry_limit), true});
    }
    return status;
  }

  std::expected<long, ResponseFailure> put(std::span<const std::byte> body) {
    if (handle_ == nullptr) return std::unexpected(ResponseFailure{"libcurl cannot make a request"});
    curl_.easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
    curl_.easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_.easy_setopt(handle_, CURLOPT_READFUNCTION, give_body);
    curl_.easy_setopt(handle_, CURLOPT_READDATA, &body);
    return perform();
  }

 private:
  std::expected<long, ResponseFailure> perform() {
    CURLcode code = curl_.easy_perform(handle_);
    if (code != CURLE_OK) {
      std::string reason = error_[0] != '\0' ? std::string(error_) : std::string(curl_.easy_strerror(code));
      return std::unexpected(ResponseFailure{std::move(reason), code == CURLE_FILESIZE_EXCEEDED});
    }
    long status = 0;
    curl_.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  const CurlLibrary& curl_;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// The fetched files published into the entry as a compilation publishes its own: each written
// under a temporary name and renamed into place, kernel.o last.
std::expected<void, ElfError> publish_files(CacheEntry& entry, const EntryFiles& files) {
  const std::pair<const char*, const std::vector<std::byte>*> order[] = {
      {CacheEntry::graph_program, &files.graph_program},
      {CacheEntry::metadata, &files.metadata},
      {CacheEntry::object, &files.object}};
  for (const auto& [name, bytes] : order) {
    auto file = entry.create_partial(name);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_descriptor(file->get(), *bytes); !written) {
      return std::unexpected(written.error().at((entry.path() / name).native()));
    }
  }
  for (const auto& [name, bytes] : order) {
    if (auto published = entry.publish(name); !published) return std::unexpected(published.error());
  }
  return {};
}

}  // namespace

std::optional<RemoteStore> RemoteStore::from_environment(const EnvironmentLookup& lookup) {
  auto url = lookup(remote_variable);
  if (!url || url->empty()) return std::nullopt;
  auto curl = CurlLibrary::get();
  if (!curl) {
    warn("", curl.error());
    return std::nullopt;
  }
  auto settings = read_settings(**curl, std::move(*url), lookup);
  if (!settings) {
    warn("", settings.error());
    return std::nullopt;
  }
  return RemoteStore(std::move(*settings), **curl);
}

std::optional<RemoteStore> RemoteStore::from_environment() {
  return from_environment([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

void RemoteStore::fault(const std::string& key, std::string_view outcome, std::string_view reason) {
  const std::string text = masked(settings_, std::string(reason));
  if (outcome == "error") failed_ = true;
  report(settings_, key, outcome, text);
  warn(" " + settings_.shown, text);
}

std::optional<std::vector<std::byte>> RemoteStore::fetch_into(CacheEntry& entry, const std::string& key) {
  auto url = object_url(*curl_, settings_, key);
  if (!url) {
    fault(key, "error", "cannot make the URL of " + object_name(key));
    return std::nullopt;
  }
  Download download;
  auto status = Request(*curl_, settings_, *url).get(download);
  if (!status) {
    fault(key, status.error().over_limit ? "refused" : "error",
          fmt::format("GET {}: {}", object_name(key), status.error().reason));
    return std::nullopt;
  }
  if (*status == 404) {
    report(settings_, key, "miss");
    return std::nullopt;
  }
  if (*status != 200) {
    fault(key, "error", fmt::format("GET {}: HTTP status {}", object_name(key), *status));
    return std::nullopt;
  }
  auto files = decode_remote_entry(download.body, key);
  if (!files) {
    fault(key, "refused", fmt::format("refused {}: {}", object_name(key), files.error()));
    return std::nullopt;
  }
  if (auto published = publish_files(entry, *files); !published) {
    fault(key, "error", fmt::format("cannot publish {}: {}", object_name(key), published.error().message()));
    static_cast<void>(entry.clear());
    return std::nullopt;
  }
  report(settings_, key, "hit");
  return std::move(files->object);
}

void RemoteStore::store(const CacheEntry& entry, const std::string& key, std::span<const std::byte> object) {
  if (settings_.read_only || failed_) return;
  EntryFiles files;
  for (auto [name, bytes] :
       {std::pair{CacheEntry::graph_program, &files.graph_program}, std::pair{CacheEntry::metadata, &files.metadata}}) {
    auto read = entry.read(name);
    if (!read) return fault(key, "error", fmt::format("cannot upload the entry: {}", read.error().message()));
    *bytes = std::move(*read);
  }
  files.object.assign(object.begin(), object.end());
  auto encoded = encode_remote_entry(key, files);
  if (!encoded) return fault(key, "error", fmt::format("cannot upload the entry: {}", encoded.error()));
  auto url = object_url(*curl_, settings_, key);
  if (!url) return fault(key, "error", "cannot make the URL of " + object_name(key));
  auto status = Request(*curl_, settings_, *url).put(*encoded);
  if (!status) return fault(key, "error", fmt::format("PUT {}: {}", object_name(key), status.error().reason));
  if (*status != 200 && *status != 201 && *status != 204) {
    return fault(key, "error", fmt::format("PUT {}: HTTP status {}", object_name(key), *status));
  }
  report(settings_, key, "stored");
}

}  // namespace brelvane
