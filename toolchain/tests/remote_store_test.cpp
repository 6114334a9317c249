#include "toolchain/remote_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/testing/process.hpp"
#include "toolchain/curl_backend.hpp"
#include "toolchain/curl_library.hpp"

namespace brelvane {
namespace {

using testing::bytes_of;

using testing::read_file;

using Variables = std::map<std::string, std::string>;

struct Outcome {
  std::optional<RemoteConfig> config;
  std::optional<RemoteStore> store;
  std::string warnings;
};

// The settings as the command line reads them, and the store a build opens from them.
Outcome store_of(const Variables& variables) {
  auto settings = read_cache_settings([&](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
  EXPECT_TRUE(settings.has_value());
  Outcome outcome;
  outcome.config = settings->remote;
  ::testing::internal::CaptureStderr();
  if (outcome.config) outcome.store = RemoteStore::open(*outcome.config);
  outcome.warnings = ::testing::internal::GetCapturedStderr();
  return outcome;
}

TEST(RemoteStoreSettings, NoStoreWithoutAUrl) {
  for (const Variables& variables : {Variables{}, Variables{{"IPU_KERNEL_CACHE_REMOTE", ""}},
                                     Variables{{"IPU_KERNEL_CACHE_REMOTE_READ_ONLY", "1"}}}) {
    Outcome outcome = store_of(variables);
    EXPECT_FALSE(outcome.store);
    EXPECT_EQ(outcome.warnings, "");
  }
}

TEST(RemoteStoreSettings, TheShownUrlHoldsNoCredentials) {
  Outcome outcome = store_of({{"IPU_KERNEL_CACHE_REMOTE", "https://builder:p%40ss@store.example:8443/k/"}});
  ASSERT_TRUE(outcome.store) << outcome.warnings;
  const RemoteSettings& settings = outcome.store->settings();
  EXPECT_EQ(settings.shown, "https://store.example:8443/k/");
  for (const char* secret : {"builder", "p%40ss", "p@ss"}) {
    EXPECT_NE(std::find(settings.secrets.begin(), settings.secrets.end(), secret), settings.secrets.end()) << secret;
  }
  EXPECT_FALSE(settings.read_only);
  EXPECT_EQ(outcome.config->connect_timeout_ms, 2000);
  EXPECT_EQ(outcome.config->transfer_timeout_ms, 5000);
}

TEST(RemoteStoreSettings, ReadOnlyUnlessEmptyOrZero) {
  for (const auto& [value, read_only] :
       std::map<std::string, bool>{{"1", true}, {"yes", true}, {"0", false}, {"", false}}) {
    Outcome outcome =
        store_of({{"IPU_KERNEL_CACHE_REMOTE", "http://127.0.0.1/k"}, {"IPU_KERNEL_CACHE_REMOTE_READ_ONLY", value}});
    ASSERT_TRUE(outcome.store) << value;
    EXPECT_EQ(outcome.store->settings().read_only, read_only) << value;
  }
}

TEST(RemoteStoreSettings, TimeLimitsInSecondsToTheNearestMillisecond) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"0.25", 250}, {"30", 30000}, {"3600", 3600000}, {"3600.000", 3600000}, {".5", 500},
      {"2.", 2000},  {"0.0004", 1}, {"0.0015", 2},     {"1.2345", 1235},      {"0007.0", 7000},
  };
  for (const auto& [text, milliseconds] : cases) {
    Outcome outcome = store_of({{"IPU_KERNEL_CACHE_REMOTE", "http://127.0.0.1/k"},
                                {"IPU_KERNEL_CACHE_REMOTE_CONNECT_TIMEOUT", text},
                                {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", text}});
    ASSERT_TRUE(outcome.store) << text << ": " << outcome.warnings;
    EXPECT_EQ(outcome.config->connect_timeout_ms, milliseconds) << text;
    EXPECT_EQ(outcome.config->transfer_timeout_ms, milliseconds) << text;
  }
}

TEST(RemoteStoreSettings, AMalformedSettingIsOneWarningAndNoStore) {
  const std::string url = "http://builder:s3cret@127.0.0.1/k";
  const std::vector<std::pair<Variables, std::string>> cases = {
      {{{"IPU_KERNEL_CACHE_REMOTE", "ftp://builder:s3cret@127.0.0.1/k"}}, "is not an http:// or https:// URL"},
      {{{"IPU_KERNEL_CACHE_REMOTE", "s3cret"}}, "is not an http:// or https:// URL"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url + "?token=s3cret"}}, "has a query or a fragment"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url + "#s3cret"}}, "has a query or a fragment"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "soon"}}, "TIMEOUT=soon is not a number"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "0"}}, "TIMEOUT=0 is not a number"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_CONNECT_TIMEOUT", "-1"}}, "TIMEOUT=-1 is not"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "1e9"}}, "TIMEOUT=1e9 is not"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "3600.0001"}},
       "TIMEOUT=3600.0001 is not"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "0.0000"}}, "TIMEOUT=0.0000 is not"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "."}}, "TIMEOUT=. is not"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "1.2.3"}}, "TIMEOUT=1.2.3 is not"},
      {{{"IPU_KERNEL_CACHE_REMOTE", url}, {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "+1"}}, "TIMEOUT=+1 is not"},
  };
  for (const auto& [variables, reason] : cases) {
    Outcome outcome = store_of(variables);
    EXPECT_FALSE(outcome.store) << reason;
    EXPECT_TRUE(outcome.warnings.starts_with("warning: remote kernel cache: ")) << outcome.warnings;
    EXPECT_EQ(std::count(outcome.warnings.begin(), outcome.warnings.end(), '\n'), 1) << outcome.warnings;
    EXPECT_NE(outcome.warnings.find(reason), std::string::npos) << outcome.warnings;
    EXPECT_EQ(outcome.warnings.find("s3cret"), std::string::npos) << outcome.warnings;
  }
}

// A store in memory that records each request and fails the next one when told.
class StoreDouble : public RemoteBackend {
 public:
  std::map<std::string, std::vector<std::byte>> objects;
  std::vector<std::string> requests;
  std::optional<StoreFailure> next_failure;

  std::expected<std::optional<std::vector<std::byte>>, StoreFailure> get(const std::string& name) override {
    requests.push_back("GET " + name);
    if (auto failure = std::exchange(next_failure, std::nullopt)) return std::unexpected(*failure);
    auto found = objects.find(name);
    if (found == objects.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, StoreFailure> put(const std::string& name, std::span<const std::byte> bytes) override {
    requests.push_back("PUT " + name);
    if (auto failure = std::exchange(next_failure, std::nullopt)) return std::unexpected(*failure);
    objects[name].assign(bytes.begin(), bytes.end());
    return {};
  }
};

// A store over a double, with credentials to mask.
struct DoubledStore {
  explicit DoubledStore(bool read_only = false) {
    auto backend = std::make_unique<StoreDouble>();
    store_double = backend.get();
    store.emplace(RemoteSettings{"http://store.example/k", {"s3cret"}, read_only}, std::move(backend));
  }

  StoreDouble* store_double = nullptr;
  std::optional<RemoteStore> store;
};

// What `action` writes on standard error.
template <typename Action>
std::string warnings_of(Action action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

struct StoreProtocol : ::testing::Test, DoubledStore {
  const std::string key = std::string(64, 'a');
  const std::string object = key + ".kernel-entry";
  const EntryFiles files{bytes_of("graph program"), bytes_of("{}\n"), bytes_of(read_file(TOOLCHAIN_FIXTURE_OBJECT))};
};

TEST_F(StoreProtocol, AMissIsStoredAndThenAHitWithTheSameFiles) {
  Fetched miss;
  EXPECT_EQ(warnings_of([&] { miss = store->fetch(key); }), "");
  EXPECT_EQ(miss.outcome, RemoteOutcome::Miss);
  EXPECT_FALSE(miss.files);
  EXPECT_EQ(store->store(key, files), RemoteOutcome::Stored);
  Fetched hit = store->fetch(key);
  EXPECT_EQ(hit.outcome, RemoteOutcome::Hit);
  ASSERT_TRUE(hit.files);
  EXPECT_EQ(hit.files->graph_program, files.graph_program);
  EXPECT_EQ(hit.files->metadata, files.metadata);
  EXPECT_EQ(hit.files->object, files.object);
  EXPECT_EQ(store_double->requests, (std::vector<std::string>{"GET " + object, "PUT " + object, "GET " + object}));
}

TEST_F(StoreProtocol, ARefusedObjectIsOneWarningAndTheStoreStaysInUse) {
  store_double->objects[object] = bytes_of("not an entry");
  const std::string why = decode_remote_entry(bytes_of("not an entry"), key).error();
  Fetched refused;
  EXPECT_EQ(warnings_of([&] { refused = store->fetch(key); }),
            "warning: remote kernel cache http://store.example/k: refused " + object + ": " + why + "\n");
  EXPECT_EQ(refused.outcome, RemoteOutcome::Refused);
  EXPECT_FALSE(refused.files);
  EXPECT_EQ(store->store(key, files), RemoteOutcome::Stored);
}

TEST_F(StoreProtocol, EachFailureIsOneWarningAndAfterAnErrorTheStoreIsLeftAlone) {
  struct Case {
    StoreFailure failure;
    RemoteOutcome outcome;
    std::string warning;
  };
  const std::string where = "warning: remote kernel cache http://store.example/k: GET " + object + ": ";
  const Case cases[] = {
      {{StoreFailure::Kind::Transport, "cannot connect with s3cret"},
       RemoteOutcome::Error,
       where + "cannot connect with ***\n"},
      {{StoreFailure::Kind::Timeout, "timed out"}, RemoteOutcome::Error, where + "timed out\n"},
      {{StoreFailure::Kind::Status, "HTTP status 503"}, RemoteOutcome::Error, where + "HTTP status 503\n"},
      {{StoreFailure::Kind::Refused, "object is over the limit"},
       RemoteOutcome::Refused,
       where + "object is over the limit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    DoubledStore fresh;
    fresh.store_double->next_failure = c.failure;
    Fetched fetched;
    EXPECT_EQ(warnings_of([&] { fetched = fresh.store->fetch(key); }), c.warning);
    EXPECT_EQ(fetched.outcome, c.outcome);
    const std::optional<RemoteOutcome> stored = fresh.store->store(key, files);
    if (c.outcome == RemoteOutcome::Error) {
      EXPECT_EQ(stored, std::nullopt);
      EXPECT_EQ(fresh.store_double->requests, std::vector<std::string>{"GET " + object});
    } else {
      EXPECT_EQ(stored, RemoteOutcome::Stored);
    }
  }
  // A failed upload is an error too: nothing more is asked of the store.
  store_double->next_failure = StoreFailure{StoreFailure::Kind::Status, "HTTP status 507"};
  EXPECT_EQ(warnings_of([&] { EXPECT_EQ(store->store(key, files), RemoteOutcome::Error); }),
            "warning: remote kernel cache http://store.example/k: PUT " + object + ": HTTP status 507\n");
  EXPECT_EQ(store->fetch(key).outcome, RemoteOutcome::Miss);
  EXPECT_EQ(store->store(key, files), std::nullopt);
}

TEST_F(StoreProtocol, ReadOnlyFetchesButNeverStores) {
  DoubledStore read_only(true);
  EXPECT_EQ(read_only.store->fetch(key).outcome, RemoteOutcome::Miss);
  EXPECT_EQ(read_only.store->store(key, files), std::nullopt);
  EXPECT_EQ(read_only.store_double->requests, std::vector<std::string>{"GET " + object});
}

// libcurl's own functions, but for one option, which it refuses as a libcurl built without it would.
CURLoption refused_option;
const CurlLibrary* real_curl = nullptr;

CURLcode refusing_setopt(CURL* handle, CURLoption option, ...) {
  va_list arguments;
  va_start(arguments, option);
  CURLcode code = CURLE_UNKNOWN_OPTION;
  if (option != refused_option) {
    if (option < CURLOPTTYPE_OBJECTPOINT) {
      code = real_curl->easy_setopt(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
      code = real_curl->easy_setopt(handle, option, va_arg(arguments, void*));
    } else {
      code = real_curl->easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    }
  }
  va_end(arguments);
  return code;
}

TEST(CurlStore, AnOptionThatLibcurlRefusesIsOneWarningAndNoStore) {
  auto curl = CurlLibrary::get();
  ASSERT_TRUE(curl.has_value()) << curl.error();
  real_curl = *curl;
  CurlLibrary refusing = **curl;
  refusing.easy_setopt = refusing_setopt;
  const RemoteConfig config{"http://127.0.0.1:9/k", false, 2000, 5000, std::nullopt};
  const std::pair<CURLoption, const char*> cases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
      {CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS"},
      {CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE"},
      {CURLOPT_READFUNCTION, "CURLOPT_READFUNCTION"},
  };
  for (const auto& [option, name] : cases) {
    refused_option = option;
    auto opened = open_curl_store(config, refusing);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error(),
              fmt::format("libcurl refuses {}: {}", name, (*curl)->easy_strerror(CURLE_UNKNOWN_OPTION)));
  }
  refused_option = CURLOPT_LASTENTRY;
  EXPECT_TRUE(open_curl_store(config, refusing).has_value());
}

}  // namespace
}  // namespace brelvane
