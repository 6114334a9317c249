// The two ways to install: `cmake --install` into a fresh prefix, and the Debian package that
// `cpack -G DEB` makes, which lintian checks and which, when the test runs as root, is installed
// into this machine, used and removed again. Either way the installed command builds a package
// with the installed runtime and stand-in SDK, the installed inspector reads it back, and `man`
// finds the manual pages.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

// Paths below the prefix, the same for both routes.
constexpr const char* installed_files[] = {
    "bin/brelvane",
    "bin/brelvane-inspect",
    "share/brelvane/ipuexe.capnp",
    "share/brelvane/static_runtime.S",
    "lib/brelvane/sdk/bin/popc",
    "lib/brelvane/sdk/bin/pop-objdump",
    "share/man/man1/brelvane.1.gz",
    "share/man/man1/brelvane-inspect.1.gz",
    "share/bash-completion/completions/brelvane",
    "share/bash-completion/completions/brelvane-inspect",
    "share/doc/brelvane/copyright",
    "share/doc/brelvane/changelog.gz",
};

// Programs found through PATH, as a user would run them.
ProcessResult run_tool(std::vector<std::string> argv, const ProcessOptions& options = {}) {
  argv.insert(argv.begin(), "/usr/bin/env");
  return run_process(argv, options);
}

// Builds 64 tiles with the programs installed under `prefix` and reads the package back.
void build_and_inspect(const fs::path& prefix, const fs::path& work) {
  const fs::path package = work / "out.ipuexe";
  ProcessOptions options;
  options.environment.emplace("IPU_KERNEL_CACHE", (work / "cache").string());
  options.environment.emplace("TMPDIR", work.string());
  ProcessResult built = run_process({(prefix / "bin/brelvane").string(), "-v", "--sdk",
                                     (prefix / "lib/brelvane/sdk").string(), "--tiles", "64", package.string()},
                                    options);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.err.find("source=" + (prefix / "share/brelvane/static_runtime.S").string() + " "), std::string::npos)
      << built.err;

  ProcessResult inspected = run_process({(prefix / "bin/brelvane-inspect").string(), package.string()});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("tiles: 64 (physical 0 to 63)"), std::string::npos) << inspected.out;
}

TEST(Install, InstalledCommandUsesTheInstalledRuntimeAndSdk) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  ProcessResult installed = run_process({CMAKE_COMMAND, "--install", BRELVANE_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  for (const char* file : installed_files) EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;

  build_and_inspect(prefix, dir.path());

  // man-db searches <dir>/../share/man for each <dir> of PATH, as for ~/.local/bin.
  ProcessOptions path_options;
  path_options.environment.emplace("PATH", (prefix / "bin").string() + ":/usr/bin:/bin");
  path_options.environment.emplace("MANPATH", std::nullopt);
  for (const char* page : {"brelvane", "brelvane-inspect"}) {
    ProcessResult found = run_tool({"man", "-w", page}, path_options);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, (prefix / "share/man/man1" / page).string() + ".1.gz\n");
  }

  // bash-completion loads a command's completion from $XDG_DATA_HOME/bash-completion/completions
  // (~/.local/share for a prefix of ~/.local).
  ProcessOptions shell_options;
  shell_options.environment.emplace("XDG_DATA_HOME", (prefix / "share").string());
  shell_options.environment.emplace("BASH_COMPLETION_USER_DIR", std::nullopt);
  for (const char* program : {"brelvane", "brelvane-inspect"}) {
    ProcessResult loaded = run_tool({"bash", "-c",
                                     ". /usr/share/bash-completion/bash_completion && __load_completion \"$0\" && "
                                     "complete -p \"$0\"",
                                     program},
                                    shell_options);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, std::string("complete -F _brelvane ") + program + "\n");
  }
}

// Makes the Debian package of the build in `directory` and returns its path.
fs::path make_debian_package(const fs::path& directory) {
  ProcessResult packed = run_process(
      {CPACK_COMMAND, "--config", BRELVANE_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", directory.string()});
  EXPECT_EQ(packed.status, 0) << packed.out << packed.err;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".deb") return entry.path();
  }
  ADD_FAILURE() << "cpack made no .deb in " << directory << "\n" << packed.out;
  return {};
}

// The paths the package installs ("/usr/bin/brelvane", ...), from lines that end in "./usr/bin/brelvane".
std::vector<fs::path> package_contents(const fs::path& deb) {
  ProcessResult listed = run_tool({"dpkg-deb", "--contents", deb.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<fs::path> paths;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.rfind(" ./");
    if (start != std::string::npos && line.size() > start + 3) paths.emplace_back(line.substr(start + 2));
  }
  return paths;
}

// The Debian package is made from a release build; a sanitizer build's programs are no product.
constexpr bool release_build = BRELVANE_RELEASE_BUILD;

TEST(Install, DebianPackageIsLintianClean) {
  if (!release_build) GTEST_SKIP() << "the Debian package is made from a release build";
  TempDir dir;
  const fs::path deb = make_debian_package(dir.path());
  ASSERT_FALSE(deb.empty());

  // The default profile; informational tags are shown but only errors and warnings fail.
  ProcessResult linted = run_tool({"lintian", "--fail-on", "error,warning", "--display-info", deb.string()});
  EXPECT_EQ(linted.status, 0) << "lintian " << deb << ":\n" << linted.out << linted.err;

  std::vector<fs::path> contents = package_contents(deb);
  for (const char* file : installed_files) {
    EXPECT_NE(std::find(contents.begin(), contents.end(), fs::path("/usr") / file), contents.end()) << file;
  }

  // Depends comes from the programs' shared libraries, and names zlib, which is loaded at run time.
  ProcessResult depends = run_tool({"dpkg-deb", "--field", deb.string(), "Depends"});
  EXPECT_EQ(depends.status, 0) << depends.err;
  EXPECT_NE(depends.out.find("libc6 (>= "), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("zlib1g"), std::string::npos) << depends.out;
  // libcurl, which only a build with a remote kernel store loads, is recommended.
  ProcessResult recommends = run_tool({"dpkg-deb", "--field", deb.string(), "Recommends"});
  EXPECT_EQ(recommends.out, "libcurl4\n") << recommends.err;
}

TEST(Install, DebianPackageInstallsWorksAndRemovesCleanly) {
  if (!release_build) GTEST_SKIP() << "the Debian package is made from a release build";
  if (geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  ProcessResult status = run_tool({"dpkg-query", "--show", "--showformat=${db:Status-Status}", "brelvane"});
  if (status.out == "installed") GTEST_SKIP() << "brelvane is installed on this machine already; left alone";

  TempDir dir;
  const fs::path deb = make_debian_package(dir.path());
  ASSERT_FALSE(deb.empty());
  const std::vector<fs::path> contents = package_contents(deb);

  // Removed however the test ends, also after an install that failed half-way.
  struct Removal {
    ~Removal() { run_tool({"dpkg", "--remove", "brelvane"}); }
  } removal;
  ProcessResult installed = run_tool({"dpkg", "--install", deb.string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  build_and_inspect("/usr", dir.path());
  for (const char* page : {"brelvane", "brelvane-inspect"}) {
    ProcessResult found = run_tool({"man", "-w", page});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, std::string("/usr/share/man/man1/") + page + ".1.gz\n");
  }

  ProcessResult removed = run_tool({"dpkg", "--remove", "brelvane"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  status = run_tool({"dpkg-query", "--show", "--showformat=${db:Status-Status}", "brelvane"});
  EXPECT_TRUE(status.out.empty() || status.out == "not-installed") << status.out;
  // Every file of the package, and every directory of its own, is gone; shared directories such
  // as /usr/bin stay.
  for (const fs::path& path : contents) {
    if (fs::is_directory(path) && path.string().find("brelvane") == std::string::npos) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is left behind";
  }
}

}  // namespace
}  // namespace brelvane
