#include "toolchain/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace brelvane {

namespace {

constexpr const char* library_name = "libcurl.so.4";

template <class F>
bool bind(void* library, F& function, const char* name) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

std::expected<CurlLibrary, std::string> load() {
  // Never closed: the library keeps global state (its TLS library's) until the process ends.
  void* library = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", library_name, why != nullptr ? why : "unknown error"));
  }
  CurlLibrary curl{};
  CURLcode (*global_init)(long) = nullptr;
  const bool bound =
      bind(library, global_init, "curl_global_init") && bind(library, curl.easy_init, "curl_easy_init") &&
      bind(library, curl.easy_setopt, "curl_easy_setopt") && bind(library, curl.easy_perform, "curl_easy_perform") &&
      bind(library, curl.easy_getinfo, "curl_easy_getinfo") && bind(library, curl.easy_cleanup, "curl_easy_cleanup") &&
      bind(library, curl.easy_strerror, "curl_easy_strerror") &&
      bind(library, curl.slist_append, "curl_slist_append") &&
      bind(library, curl.slist_free_all, "curl_slist_free_all") && bind(library, curl.url, "curl_url") &&
      bind(library, curl.url_set, "curl_url_set") && bind(library, curl.url_get, "curl_url_get") &&
      bind(library, curl.url_cleanup, "curl_url_cleanup") && bind(library, curl.free, "curl_free");
  if (!bound) return std::unexpected(fmt::format("{} lacks a function this build needs", library_name));
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return std::unexpected(fmt::format("cannot initialise {}: {}", library_name, curl.easy_strerror(code)));
  }
  return curl;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> CurlLibrary::get() {
  static const std::expected<CurlLibrary, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace brelvane
