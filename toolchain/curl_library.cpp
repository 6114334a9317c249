/*
 * Fills the table of libcurl functions on the first request for it, initialises the library and
 * keeps the outcome, good or bad, for the rest of the process.
 */
#include "toolchain/curl_library.hpp"

#include <fmt/format.h>

#include "support/shared_library.hpp"

namespace brelvane {

namespace {

constexpr const char* library_name = "libcurl.so.4";

std::expected<CurlLibrary, std::string> load() {
  auto opened = open_shared_library(library_name);
  if (!opened) return std::unexpected(opened.error());
  void* library = *opened;
  CurlLibrary curl{};
  CURLcode (*global_init)(long) = nullptr;
  // The chain stops at the first name that cannot be bound, so a table is either complete or never
  // handed out.
  const bool bound =
      bind_function(library, global_init, "curl_global_init") &&
      bind_function(library, curl.easy_init, "curl_easy_init") &&
      bind_function(library, curl.easy_setopt, "curl_easy_setopt") &&
      bind_function(library, curl.easy_perform, "curl_easy_perform") &&
      bind_function(library, curl.easy_getinfo, "curl_easy_getinfo") &&
      bind_function(library, curl.easy_cleanup, "curl_easy_cleanup") &&
      bind_function(library, curl.easy_strerror, "curl_easy_strerror") &&
      bind_function(library, curl.slist_append, "curl_slist_append") &&
      bind_function(library, curl.slist_free_all, "curl_slist_free_all") &&
      bind_function(library, curl.url, "curl_url") && bind_function(library, curl.url_set, "curl_url_set") &&
      bind_function(library, curl.url_get, "curl_url_get") &&
      bind_function(library, curl.url_cleanup, "curl_url_cleanup") && bind_function(library, curl.free, "curl_free");
  if (!bound) return std::unexpected(fmt::format("{} lacks a function this build needs", library_name));
  // This has to follow the check of `bound`: until then global_init, and easy_strerror for the
  // error text, may still be null.
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return std::unexpected(fmt::format("cannot initialise {}: {}", library_name, curl.easy_strerror(code)));
  }
  return curl;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> CurlLibrary::get() {
  // A function-local static is initialised once, even when several threads arrive together. A
  // failed load is kept as well, so later calls return the same error without trying again.
  static const std::expected<CurlLibrary, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace brelvane
