#pragma once
// The remote store over HTTP with libcurl (loaded when first needed, toolchain/curl_library.hpp):
// GET of an object (200 a hit, 404 a miss), PUT of one (200, 201 or 204), each request on a handle
// of its own with the time limits of the settings, http and https only, no redirects.

#include <expected>
#include <memory>
#include <string>

#include "toolchain/remote_backend.hpp"
#include "toolchain/remote_store.hpp"

namespace brelvane {

struct CurlLibrary;

struct CurlStore {
  RemoteSettings settings;
  std::unique_ptr<RemoteBackend> backend;
};

// The store `config` names, once its URL has been read and libcurl has taken every option a
// request sets; otherwise why not, in a text without the URL's credentials.
std::expected<CurlStore, std::string> open_curl_store(const RemoteConfig& config);
// The same over a given table of libcurl's functions (a test's, to refuse an option).
std::expected<CurlStore, std::string> open_curl_store(const RemoteConfig& config, const CurlLibrary& curl);

}  // namespace brelvane
