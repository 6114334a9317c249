#include "toolchain/curl_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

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

// The settings of the URL: its shown form and its credentials.
std::expected<RemoteSettings, std::string> read_url(const CurlLibrary& curl, const RemoteConfig& config) {
  const auto not_a_url = [] { return fmt::format("{} is not an http:// or https:// URL", remote_variable); };
  RemoteSettings settings;
  settings.read_only = config.read_only;
  UrlHandle url(curl);
  if (!url.set(CURLUPART_URL, config.url.c_str())) return std::unexpected(not_a_url());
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
  return settings;
}

// The URL of the object `name`: the store's path with the name appended.
std::optional<std::string> object_url(const CurlLibrary& curl, const std::string& store, const std::string& name) {
  UrlHandle url(curl);
  if (!url.set(CURLUPART_URL, store.c_str())) return {};
  std::string path = url.get(CURLUPART_PATH).value_or("/");
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/' + name;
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

StoreFailure transport(std::string reason) { return StoreFailure{StoreFailure::Kind::Transport, std::move(reason)}; }

StoreFailure over_limit() {
  return StoreFailure{StoreFailure::Kind::Refused,
                      fmt::format("object is over the limit of {} bytes", remote_entry_limit)};
}

// One request on a handle of its own: the limits and protocols of the settings, no redirects, and
// no Expect: a store answers a PUT at once. libcurl's signal handling stays on: it ignores SIGPIPE
// while it works, so a server that drops the connection is an error of the request, not the end
// of the build (its name lookups run in a thread, without SIGALRM). Every option is checked: a
// libcurl that refused the protocol restriction, say, would otherwise follow any scheme unseen.
class Request {
 public:
  explicit Request(const CurlLibrary& curl) : curl_(curl), handle_(curl.easy_init()) {}
  ~Request() {
    if (handle_ != nullptr) curl_.easy_cleanup(handle_);
    curl_.slist_free_all(headers_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The options every request sets, then those of a GET or of a PUT. The first option that
  // libcurl refuses is kept, and the request is not made (see `refused`).
  void prepare(const std::string& url, const RemoteConfig& config) {
    if (handle_ == nullptr) {
      refused_ = "libcurl cannot make a request";
      return;
    }
    headers_ = curl_.slist_append(nullptr, "Expect:");
    if (headers_ == nullptr) refused_ = "libcurl cannot make a request";
    set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
    set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", config.connect_timeout_ms);
    set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", config.transfer_timeout_ms);
    set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", static_cast<char*>(error_));
    set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers_);
    set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", "brelvane");
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", drop_body);
  }

  void prepare_get(Download& download) {
    set(CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE", static_cast<curl_off_t>(remote_entry_limit));
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", take_body);
    set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &download);
  }

  void prepare_put(std::span<const std::byte>& body) {
    set(CURLOPT_UPLOAD, "CURLOPT_UPLOAD", 1L);
    set(CURLOPT_INFILESIZE_LARGE, "CURLOPT_INFILESIZE_LARGE", static_cast<curl_off_t>(body.size()));
    set(CURLOPT_READFUNCTION, "CURLOPT_READFUNCTION", give_body);
    set(CURLOPT_READDATA, "CURLOPT_READDATA", &body);
  }

  // Why the request cannot be made, naming the option that libcurl refused.
  const std::optional<std::string>& refused() const { return refused_; }

  // The response's status, or the failure of the transfer.
  std::expected<long, StoreFailure> perform() {
    CURLcode code = curl_.easy_perform(handle_);
    if (code != CURLE_OK) {
      std::string reason = error_[0] != '\0' ? std::string(error_) : std::string(curl_.easy_strerror(code));
      if (code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(over_limit());
      const auto kind = code == CURLE_OPERATION_TIMEDOUT ? StoreFailure::Kind::Timeout : StoreFailure::Kind::Transport;
      return std::unexpected(StoreFailure{kind, std::move(reason)});
    }
    long status = 0;
    if (curl_.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
      return std::unexpected(transport("libcurl gives no response status"));
    }
    return status;
  }

 private:
  template <typename Value>
  void set(CURLoption option, const char* name, Value value) {
    if (refused_) return;
    if (CURLcode code = curl_.easy_setopt(handle_, option, value); code != CURLE_OK) {
      refused_ = fmt::format("libcurl refuses {}: {}", name, curl_.easy_strerror(code));
    }
  }

  const CurlLibrary& curl_;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::optional<std::string> refused_;
};

StoreFailure status_failure(long status) {
  return StoreFailure{StoreFailure::Kind::Status, fmt::format("HTTP status {}", status)};
}

class CurlBackend : public RemoteBackend {
 public:
  CurlBackend(const CurlLibrary& curl, RemoteConfig config) : curl_(curl), config_(std::move(config)) {}

  std::expected<std::optional<std::vector<std::byte>>, StoreFailure> get(const std::string& name) override {
    auto url = object_url(curl_, config_.url, name);
    if (!url) return std::unexpected(transport("cannot make the URL of " + name));
    Download download;
    Request request(curl_);
    request.prepare(*url, config_);
    request.prepare_get(download);
    if (request.refused()) return std::unexpected(transport(*request.refused()));
    auto status = request.perform();
    if (!status && download.over_limit) return std::unexpected(over_limit());
    if (!status) return std::unexpected(status.error());
    if (*status == 404) return std::nullopt;
    if (*status != 200) return std::unexpected(status_failure(*status));
    return std::move(download.body);
  }

  std::expected<void, StoreFailure> put(const std::string& name, std::span<const std::byte> bytes) override {
    auto url = object_url(curl_, config_.url, name);
    if (!url) return std::unexpected(transport("cannot make the URL of " + name));
    Request request(curl_);
    std::span<const std::byte> rest = bytes;
    request.prepare(*url, config_);
    request.prepare_put(rest);
    if (request.refused()) return std::unexpected(transport(*request.refused()));
    auto status = request.perform();
    if (!status) return std::unexpected(status.error());
    if (*status != 200 && *status != 201 && *status != 204) return std::unexpected(status_failure(*status));
    return {};
  }

 private:
  const CurlLibrary& curl_;
  RemoteConfig config_;
};

// Whether this libcurl takes every option of a GET and of a PUT, tried once on handles that are
// never performed, so that a refused option is found before the store is used at all.
std::optional<std::string> refused_option(const CurlLibrary& curl, const RemoteConfig& config) {
  Download download;
  Request get(curl);
  get.prepare(config.url, config);
  get.prepare_get(download);
  if (get.refused()) return get.refused();
  std::span<const std::byte> body;
  Request put(curl);
  put.prepare(config.url, config);
  put.prepare_put(body);
  return put.refused();
}

}  // namespace

std::expected<CurlStore, std::string> open_curl_store(const RemoteConfig& config, const CurlLibrary& curl) {
  auto settings = read_url(curl, config);
  if (!settings) return std::unexpected(settings.error());
  if (config.problem) return std::unexpected(*config.problem);
  if (auto refused = refused_option(curl, config)) return std::unexpected(*refused);
  return CurlStore{std::move(*settings), std::make_unique<CurlBackend>(curl, config)};
}

std::expected<CurlStore, std::string> open_curl_store(const RemoteConfig& config) {
  auto curl = CurlLibrary::get();
  if (!curl) return std::unexpected(curl.error());
  return open_curl_store(config, **curl);
}

std::optional<RemoteStore> RemoteStore::open(const RemoteConfig& config) {
  auto opened = open_curl_store(config);
  if (!opened) {
    warn_remote("", opened.error());
    return std::nullopt;
  }
  return RemoteStore(std::move(opened->settings), std::move(opened->backend));
}

}  // namespace brelvane
