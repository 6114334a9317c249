#pragma once
// libcurl, loaded when a remote kernel store is first used rather than linked: libcurl and the
// libraries it pulls in are some thirty shared objects, which every build would map and relocate
// at start-up, the many that never name a remote store included. The functions are those of the
// system's libcurl 4 (the OpenSSL flavour on Debian), called through this table.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <expected>
#include <string>

namespace brelvane {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);

  // The library, loaded and globally initialised once per process; why not, when it cannot be.
  static std::expected<const CurlLibrary*, std::string> get();
};

}  // namespace brelvane
