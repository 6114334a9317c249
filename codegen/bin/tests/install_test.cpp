// An install into a fresh prefix: the installed command builds a package with the installed
// runtime and stand-in SDK, and the installed inspector reads it back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

TEST(Install, InstalledCommandUsesTheInstalledRuntimeAndSdk) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  ProcessResult installed = run_process({CMAKE_COMMAND, "--install", BRELVANE_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  for (const char* file :
       {"bin/brelvane", "bin/brelvane-inspect", "share/brelvane/ipuexe.capnp", "share/brelvane/static_runtime.S",
        "share/brelvane/sdk/bin/popc", "share/brelvane/sdk/bin/pop-objdump"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }

  const fs::path package = dir.path() / "out.ipuexe";
  ProcessOptions options;
  options.environment.emplace("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
  options.environment.emplace("TMPDIR", dir.path().string());
  ProcessResult built = run_process({(prefix / "bin/brelvane").string(), "-v", "--sdk",
                                     (prefix / "share/brelvane/sdk").string(), "--tiles", "64", package.string()},
                                    options);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.err.find("source=" + (prefix / "share/brelvane/static_runtime.S").string() + " "), std::string::npos)
      << built.err;

  ProcessResult inspected = run_process({(prefix / "bin/brelvane-inspect").string(), package.string()});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("tiles: 64 (physical 0 to 63)"), std::string::npos) << inspected.out;
}

}  // namespace
}  // namespace brelvane
