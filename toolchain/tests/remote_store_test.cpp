#include "toolchain/remote_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace brelvane {
namespace {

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

}  // namespace
}  // namespace brelvane
