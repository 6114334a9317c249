// The kernel cache under real use, through the whole command: many builds at once on one empty
// cache, builds killed halfway, and another user next to a shared cache. The SDK is the bundled
// stand-in behind slow wrappers that behave as a real compiler does: popc truncates its output
// when it starts and writes it only when it is done.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

const fs::path bundled_sdk = BRELVANE_SDK;

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::string text = read_file(path);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void wait_for(const fs::path& marker) {
  while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class KernelCacheRace : public ::testing::Test {
 protected:
  KernelCacheRace() {
    fs::create_directories(sdk() / "bin");
    // Each program logs its step and leaves a marker named after it holding its process number.
    write_script(sdk() / "bin" / "popc", "echo popc >> '" + log().string() + "'\necho $$ > '" +
                                             marker("popc").string() +
                                             "'\nout=; prev=\n"
                                             "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                                             ": > \"$out\"\nsleep 0.3\nexec '" +
                                             (bundled_sdk / "bin" / "popc").string() + "' \"$@\"\n");
    write_script(sdk() / "bin" / "pop-objdump", "echo \"pop-objdump $1\" >> '" + log().string() + "'\necho $$ > '" +
                                                    dir.path().string() +
                                                    "'/started-\"$1\"\nsleep \"${OBJDUMP_DELAY:-0}\"\n"
                                                    "exec '" +
                                                    (bundled_sdk / "bin" / "pop-objdump").string() + "' \"$@\"\n");
  }

  fs::path sdk() const { return dir.path() / "sdk"; }
  fs::path log() const { return dir.path() / "programs.log"; }
  fs::path cache() const { return dir.path() / "cache"; }
  fs::path marker(const std::string& step) const { return dir.path() / ("started-" + step); }

  ProcessResult build(const fs::path& output, ProcessOptions options = {}) const {
    options.environment.try_emplace("IPU_KERNEL_CACHE", cache().string());
    options.environment.try_emplace("TMPDIR", dir.path().string());
    return run_process({BRELVANE_EXE, "--sdk", sdk().string(), "--tiles", "64", output.string()}, options);
  }

  // The package a lone build with the bundled SDK writes, on a cache of its own.
  std::string reference() const {
    fs::path output = dir.path() / "reference.ipuexe";
    ProcessOptions options;
    options.environment.emplace("IPU_KERNEL_CACHE", (dir.path() / "reference-cache").string());
    options.environment.emplace("TMPDIR", dir.path().string());
    ProcessResult result =
        run_process({BRELVANE_EXE, "--sdk", bundled_sdk.string(), "--tiles", "64", output.string()}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return read_file(output);
  }

  // The one entry of the cache and its files.
  std::vector<std::string> entry_files() const {
    std::vector<fs::path> entries(fs::directory_iterator(cache()), fs::directory_iterator{});
    EXPECT_EQ(entries.size(), 1U);
    std::vector<std::string> names;
    if (entries.empty()) return names;
    for (const auto& file : fs::directory_iterator(entries.front())) {
      EXPECT_TRUE(file.is_regular_file()) << file.path();
      names.push_back(file.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
};

const std::vector<std::string> three_files = {"kernel.gp", "kernel.json", "kernel.o"};

TEST_F(KernelCacheRace, ManyBuildsOnOneEmptyCacheAllSucceedWithTheSameBytes) {
  const std::string expected = reference();
  for (int stagger_ms : {0, 0, 30, 30}) {
    SCOPED_TRACE(stagger_ms);
    fs::remove_all(cache());
    fs::remove(log());
    constexpr std::size_t builds = 12;
    std::vector<ProcessResult> results(builds);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < builds; ++i) {
      threads.emplace_back([&, i] { results[i] = build(dir.path() / ("out" + std::to_string(i) + ".ipuexe")); });
      std::this_thread::sleep_for(std::chrono::milliseconds(stagger_ms));
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < builds; ++i) {
      EXPECT_EQ(results[i].status, 0) << results[i].err;
      EXPECT_TRUE(read_file(dir.path() / ("out" + std::to_string(i) + ".ipuexe")) == expected) << i;
    }
    EXPECT_EQ(lines_of(log()), (std::vector<std::string>{"popc", "pop-objdump extract", "pop-objdump metadata"}));
    EXPECT_EQ(entry_files(), three_files);

    ProcessResult again = build(dir.path() / "again.ipuexe");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines_of(log()).size(), 3U) << "a complete entry ran an SDK program again";
  }
}

TEST_F(KernelCacheRace, BuildKilledDuringEachStepLeavesACacheTheNextBuildCanUse) {
  const std::string expected = reference();
  const fs::path complete = fs::directory_iterator(dir.path() / "reference-cache")->path();
  for (const char* step : {"popc", "extract", "metadata"}) {
    // Killed alone (the out-of-memory killer, a kill of the build's process), or together with
    // the SDK program it runs (Ctrl-C, a CI time-out killing the process group).
    for (bool with_program : {false, true}) {
      SCOPED_TRACE(std::string(step) + (with_program ? " with its program" : " alone"));
      fs::remove_all(cache());
      fs::remove(marker(step));
      ProcessOptions options;
      options.environment.emplace("OBJDUMP_DELAY", "0.3");
      std::atomic<pid_t> pid = 0;
      options.on_start = [&](pid_t child) { pid = child; };
      std::thread victim([&] { build(dir.path() / "killed.ipuexe", options); });
      wait_for(marker(step));
      while (pid == 0) std::this_thread::yield();
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      if (with_program) {
        std::string program = read_file(marker(step));
        while (program.empty() || program.back() != '\n') program = read_file(marker(step));
        ::kill(std::stoi(program), SIGKILL);
      }

      // A program that outlived the killed build still runs; the next build waits for it.
      ProcessResult next = build(dir.path() / "next.ipuexe");
      victim.join();
      ASSERT_EQ(next.status, 0) << next.err;
      EXPECT_TRUE(read_file(dir.path() / "next.ipuexe") == expected);
      EXPECT_EQ(entry_files(), three_files);
      fs::path entry = fs::directory_iterator(cache())->path();
      for (const char* file : {"kernel.o", "kernel.json"}) {
        EXPECT_TRUE(read_file(entry / file) == read_file(complete / file)) << file;
      }
    }
  }
}

TEST_F(KernelCacheRace, SharedRootOnlyUnderADirectoryOthersCannotRearrange) {
  fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  ProcessOptions shared;
  for (const char* name : {"IPU_KERNEL_CACHE", "XDG_CACHE_HOME", "HOME"})
    shared.environment.emplace(name, std::nullopt);
  shared.environment.emplace("TMPDIR", tmp.string());

  ::chmod(tmp.c_str(), 0777);
  ProcessResult refused = build(dir.path() / "refused.ipuexe", shared);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("kernel cache directory " + tmp.string() +
                             " is writable by others and not sticky; set IPU_KERNEL_CACHE to a directory of your own"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(lines_of(log()).empty());

  ::chmod(tmp.c_str(), 01777);
  ProcessResult built = build(dir.path() / "built.ipuexe", shared);
  ASSERT_EQ(built.status, 0) << built.err;

  // Another user can neither move the root away nor put anything into it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);
  fs::path root = tmp / "tarnwick-kernels";
  for (std::vector<std::string> attack : {std::vector<std::string>{"/bin/mv", root.string(), (tmp / "moved").string()},
                                          {"/bin/mkdir", (root / "planted").string()}}) {
    attack.insert(attack.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ProcessResult result = run_process(attack);
    EXPECT_NE(result.status, 0) << attack.back();
  }
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(tmp / "moved"));
}

}  // namespace
}  // namespace brelvane
