// The kernel cache as builds and brelvane-cache leave it: a size limit that concurrent builds keep
// without failing any of them or losing a count, the work directory of a build killed outright,
// compiler messages that name the user's source, and the cache program's commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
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

// Runs the real build program and the cache program as child processes and judges them by exit
// status, standard error and the files they leave on disk. The fixture's environment() points a
// build at a cache root and at tmp(), build() compiles one source for 64 tiles, and
// cache_command() opens the fixture's cache() root to report on it or change it. Variants of the
// runtime source stand for different kernels, so that several entries come into being. Order
// matters throughout: builds fill the cache before commands inspect it, and a FIFO gets its writer
// thread before the build that reads it.
const fs::path bundled_sdk = BRELVANE_SDK;

// A runtime of its own for each `variant`: the bundled one with one more store per variant.
fs::path runtime_variant(const fs::path& directory, int variant) {
  return testing::write_runtime_variant(BRELVANE_RUNTIME, directory, variant);
}

// GoogleTest constructs a new fixture for every test, so each one starts with an empty temporary
// directory and no entries from another test.
class CacheCommand : public ::testing::Test {
 protected:
  // The directory must exist before a build is given it as TMPDIR, and the test that lists what is
  // left in it needs it too. The cache root is not made here: the first build creates it.
  CacheCommand() { fs::create_directories(tmp()); }

  fs::path cache() const { return dir.path() / "cache"; }
  fs::path tmp() const { return dir.path() / "tmp"; }

  // An entry of nullopt removes the variable from the child's environment. Without a `limit` the
  // build therefore runs unlimited, even when the shell that started the tests sets one, and the
  // remote store is off in every case.
  ProcessOptions environment(const fs::path& root, std::optional<std::string> limit = std::nullopt) const {
    ProcessOptions options;
    options.environment = {{"IPU_KERNEL_CACHE", root.string()},
                           {"TMPDIR", tmp().string()},
                           {"IPU_KERNEL_CACHE_MAX_SIZE", std::move(limit)},
                           {"IPU_KERNEL_CACHE_REMOTE", std::nullopt}};
    return options;
  }

  // 64 is the smallest tile count that the program accepts, which keeps the link short. `sdk` can
  // be replaced by a directory whose popc is a script.
  ProcessResult build(const fs::path& source, const fs::path& output, const ProcessOptions& options,
                      const fs::path& sdk = bundled_sdk) const {
    return run_process(
        {BRELVANE_EXE, "--sdk", sdk.string(), "--tiles", "64", "--runtime-source", source.string(), output.string()},
        options);
  }

  // The program and --root go in front, so `arguments` begins with the command's name, followed by
  // its own options.
  ProcessResult cache_command(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {BRELVANE_CACHE, "--root", cache().string()});
    return run_process(arguments);
  }

  TempDir dir;
};

TEST_F(CacheCommand, ConcurrentBuildsKeepTheSizeLimitAndEveryCount) {
  constexpr std::size_t builds = 20;
  std::vector<fs::path> sources;
  std::vector<std::string> references;
  for (std::size_t i = 0; i < builds; ++i) {
    sources.push_back(runtime_variant(dir.path(), static_cast<int>(i)));
    const fs::path reference = dir.path() / ("reference-" + std::to_string(i) + ".ipuexe");
    // The references are built one after another in a cache of their own. The cache under test
    // thus starts empty, and its statistics count the concurrent builds alone.
    ASSERT_EQ(build(sources.back(), reference, environment(dir.path() / "reference-cache")).status, 0);
    references.push_back(read_file(reference));
  }
  // A limit that holds about five entries.
  std::uint64_t entry_bytes = 0;
  const fs::path entry = testing::cache_entries(dir.path() / "reference-cache").at(0);
  for (const char* file : {"kernel.gp", "kernel.json", "kernel.o"}) entry_bytes += fs::file_size(entry / file);
  // The spare half entry absorbs small differences in size between variants. With entries of 1000
  // bytes the limit is 5000 + 500 = 5500: five fit and a sixth does not, so twenty builds have to
  // evict while others still run.
  const std::uint64_t limit = entry_bytes * 5 + entry_bytes / 2;

  // Sized before the threads start, so that each thread writes its own element without a lock and
  // the vector does not reallocate under them.
  std::vector<ProcessResult> results(builds);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < builds; ++i) {
    threads.emplace_back([&, i] {
      results[i] = build(sources[i], dir.path() / ("out-" + std::to_string(i) + ".ipuexe"),
                         environment(cache(), std::to_string(limit)));
    });
  }
  // All threads are joined before the first ASSERT below, which returns from the test on failure:
  // destroying a thread that is still joinable would terminate the process.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < builds; ++i) {
    ASSERT_EQ(results[i].status, 0) << i << ": " << results[i].err;
    // Losing an entry to another build's eviction must not even cause a warning.
    EXPECT_EQ(results[i].err, "") << i;
    EXPECT_TRUE(read_file(dir.path() / ("out-" + std::to_string(i) + ".ipuexe")) == references[i]) << i;
  }
  std::uint64_t bytes = 0;
  for (const fs::path& kept : testing::cache_entries(cache())) {
    // Sums the same three files that the limit was computed from, so both sides of the comparison
    // measure the same thing.
    for (const char* file : {"kernel.gp", "kernel.json", "kernel.o"}) bytes += fs::file_size(kept / file);
  }
  EXPECT_LE(bytes, limit);
  // Emptying the cache would also satisfy the limit, so at least one entry has to survive.
  EXPECT_GE(testing::cache_entries(cache()).size(), 1U);
  const ProcessResult stats = cache_command({"stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // Twenty different sources mean twenty compiles and no hit. Two builds that overwrote each
  // other's update of the counters would leave a number below 20. The leading newline ties the
  // match to the start of a line.
  EXPECT_NE(stats.out.find("\nbuilds          20\nlocal hits      0\ncompiles        20\n"), std::string::npos)
      << stats.out;
}

TEST_F(CacheCommand, ABuildKilledOutrightWhileCompilingLeavesNoWorkDirectory) {
  // popc sleeps; the build is killed by SIGKILL while it does, which no handler of the build sees.
  const fs::path sdk = dir.path() / "sdk";
  fs::create_directories(sdk / "bin");
  const fs::path started = dir.path() / "popc-started";
  // The marker is made before the sleep, so the killer, which looks every 10 ms, has about three
  // seconds to strike while the compiler is running.
  write_file(sdk / "bin" / "popc", "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 3\nexec '" +
                                       (bundled_sdk / "bin" / "popc").string() + "' \"$@\"\n");
  fs::permissions(sdk / "bin" / "popc", fs::perms::owner_all);
  fs::create_symlink(bundled_sdk / "bin" / "pop-objdump", sdk / "bin" / "pop-objdump");
  // A source that is not a regular file is compiled from a private copy in the work directory.
  const fs::path fifo = dir.path() / "runtime.S";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread:
  // on this one it would wait for a build not yet started.
  std::thread feeder([&] { write_file(fifo, read_file(BRELVANE_RUNTIME)); });
  // Orphaned descendants now become children of this process instead of init's. This has to be in
  // force before the build dies, because the new parent is chosen at that moment.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ProcessOptions options = environment(cache());
  std::atomic<pid_t> build_pid = 0;
  options.on_start = [&](pid_t pid) { build_pid = pid; };
  std::thread killer([&] {
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(build_pid, SIGKILL);
  });
  const ProcessResult killed = build(fifo, dir.path() / "out.ipuexe", options, sdk);
  killer.join();
  feeder.join();
  EXPECT_EQ(killed.signal, SIGKILL);
  // The build's supervisor, orphaned, became this process's child: waiting for every child waits
  // for it to have ended the compiler and removed what it removes, however long that takes.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  std::vector<std::string> left;
  for (const auto& item : fs::recursive_directory_iterator(tmp())) left.push_back(item.path().string());
  // Comparing the list with an empty one, instead of checking a flag, makes a failure print the
  // paths that were left.
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(CacheCommand, CompilerMessagesNameTheUsersSource) {
  struct Case {
    const char* name;
    // False feeds the source through a FIFO, which can be read a single time.
    bool regular;
  };
  for (const Case c : {Case{"a regular source", true}, Case{"a source read once", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir.path() / (c.regular ? "bad.S" : "piped.S");
    std::thread feeder;
    if (c.regular) {
      write_file(source, "bogus instr\n");
    } else {
      ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
      feeder = std::thread([&] { write_file(source, "bogus instr\n"); });
    }
    const ProcessResult failed = build(source, dir.path() / "out.ipuexe", environment(cache()));
    // The writer finishes once the build has read the FIFO, so it is joined after the build. For a
    // regular source the thread was never started and is not joinable.
    if (feeder.joinable()) feeder.join();
    EXPECT_EQ(failed.status, 1);
    // The copy of a source without a name of its own bears a fixed name with its extension.
    const std::string shown = c.regular ? "bad.S" : "kernel-source.S";
    EXPECT_TRUE(failed.err.starts_with(shown + ":1:1: unknown instruction 'bogus'\n")) << failed.err;
    // The work directory lies below tmp(), so finding that path anywhere in the messages would
    // mean the name of the private copy had leaked.
    EXPECT_EQ(failed.err.find(tmp().string()), std::string::npos) << failed.err;
  }
}

TEST_F(CacheCommand, CommandsReportWhatTheyDid) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(build(runtime_variant(dir.path(), i), dir.path() / "out.ipuexe", environment(cache())).status, 0);
  }
  const ProcessResult listed = cache_command({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // A line holds the key as 64 hexadecimal digits, the size, a UTC time and the source's file
  // name.
  const std::regex line(R"([0-9a-f]{64}  +[0-9]+  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  runtime-[0-2]\.S)");
  std::istringstream lines(listed.out);
  int count = 0;
  // The count rises for lines that do not match too, so a wrong format and a wrong number of
  // entries show up as separate failures.
  for (std::string text; std::getline(lines, text); ++count) EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(count, 3);

  const ProcessResult sound = cache_command({"verify"});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_EQ(sound.out, "");
  write_file(cache() / "left-over", "");
  // With --fix the status is still 1, because something was found. The plain verify that follows
  // returns 0 and so proves the removal.
  const ProcessResult found = cache_command({"verify", "--fix"});
  EXPECT_EQ(found.status, 1);
  EXPECT_EQ(found.out, "left-over: stray\nremoved 1\n");
  EXPECT_EQ(cache_command({"verify"}).status, 0);

  const ProcessResult usage = cache_command({"trim"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "Error: trim needs --max-size, --max-age or IPU_KERNEL_CACHE_MAX_SIZE\n");
  const ProcessResult bad_size = cache_command({"trim", "--max-size", "lots"});
  EXPECT_EQ(bad_size.err,
            "Error: --max-size lots is not a size: a number above 0 of bytes, or of K, M, G or T (1024, 1024², ...)\n");
  // Added up before the trim, which deletes the files being measured.
  std::uint64_t bytes = 0;
  for (const fs::path& entry : testing::cache_entries(cache())) {
    for (const char* file : {"kernel.gp", "kernel.json", "kernel.o"}) bytes += fs::file_size(entry / file);
  }
  // One byte is the smallest size accepted and less than any entry takes, so all three go and the
  // clear that follows finds nothing.
  const ProcessResult trimmed = cache_command({"trim", "--max-size", "1"});
  EXPECT_EQ(trimmed.out, "removed 3 entries, " + std::to_string(bytes) + " bytes\n");
  const ProcessResult cleared = cache_command({"clear"});
  EXPECT_EQ(cleared.out, "removed 0 entries, 0 bytes\n");
  EXPECT_TRUE(testing::cache_entries(cache()).empty());
}

// A failure names the root as the user typed it, escaped once as every program's failures are.
TEST_F(CacheCommand, AFailureNamesTheRootAsTyped) {
  // The quotes and spaces would show any extra escaping. The root is a regular file, so using it
  // as a directory fails with "Not a directory".
  const fs::path root = dir.path() / "a \"quoted\" file";
  write_file(root, "");
  const ProcessResult failed = run_process({BRELVANE_CACHE, "--root", root.string(), "stats"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: I/O error: " + root.string() + ": Not a directory\n\nCaused by:\n    " + root.string() +
                            ": Not a directory\n");
}

TEST_F(CacheCommand, ABuildRefusesASizeLimitItCannotRead) {
  // The space and the second letter make "2 GB" unreadable where "2G" would do. The build stops
  // with an error naming the variable instead of running without a limit.
  const ProcessResult refused = build(BRELVANE_RUNTIME, dir.path() / "out.ipuexe", environment(cache(), "2 GB"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: IPU_KERNEL_CACHE_MAX_SIZE=2 GB is not a size: a number above 0 of bytes, or of K, M, G or T "
            "(1024, 1024², ...)\n");
}

}  // namespace
}  // namespace brelvane
