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
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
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
    std::vector<fs::path> entries = testing::cache_entries(cache());
    EXPECT_EQ(entries.size(), 1U);
    if (entries.empty()) return {};
    return entry_files_of(entries.front());
  }

  static std::vector<std::string> entry_files_of(const fs::path& entry) {
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(entry)) {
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
  // Under the sanitizers, which look at the same code again, one run of each stagger.
  const std::vector<int> staggers = testing::sanitized ? std::vector<int>{0, 30} : std::vector<int>{0, 0, 30, 30};
  for (int stagger_ms : staggers) {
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
  const fs::path complete = testing::cache_entries(dir.path() / "reference-cache").at(0);
  for (const char* step : {"popc", "extract", "metadata"}) {
    // Killed alone (the out-of-memory killer, a kill of the build's process), or together with
    // the SDK program it runs (Ctrl-C, a CI time-out killing the process group).
    // Either way the next build meets the same entry; under the sanitizers the build alone.
    for (bool with_program : testing::sanitized ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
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
        // The program dies with its build, possibly before it has written its number.
        std::string program = read_file(marker(step));
        for (int tries = 0; tries < 200 && (program.empty() || program.back() != '\n'); ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          program = read_file(marker(step));
        }
        if (!program.empty() && program.back() == '\n') ::kill(std::stoi(program), SIGKILL);
      }

      // The next build finds the entry incomplete (or waits for the lock until the dying
      // program has let go of it) and rebuilds it.
      ProcessResult next = build(dir.path() / "next.ipuexe");
      victim.join();
      ASSERT_EQ(next.status, 0) << next.err;
      EXPECT_TRUE(read_file(dir.path() / "next.ipuexe") == expected);
      EXPECT_EQ(entry_files(), three_files);
      fs::path entry = testing::cache_entries(cache()).at(0);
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

// Runs `argv` as the unprivileged user nobody; only root can.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// A directory that every user may write to, sticky, as /tmp is.
fs::path shared_directory(const fs::path& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 01777);
  return path;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Whether `pid` waits for an flock, as /proc/locks tells ("1: -> FLOCK  ADVISORY  WRITE <pid> ...").
bool blocked_in_flock(pid_t pid) {
  std::istringstream lines(read_file("/proc/locks"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, holder;
    fields >> number >> arrow >> kind >> advisory >> mode >> holder;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
  }
  return false;
}

TEST_F(KernelCacheRace, InterruptedBuildEndsItsCompilerRemovesItsTemporariesAndTheWaitingBuildSucceeds) {
  const std::string expected = reference();
  // popc hangs while the flag exists, as behind a licence server; the marker holds the hung
  // process's number.
  const fs::path hang = dir.path() / "hang";
  write_script(sdk() / "bin" / "popc", "if [ -e '" + hang.string() + "' ]; then echo $$ > '" + marker("popc").string() +
                                           "'; exec sleep 1000; fi\nexec '" + (bundled_sdk / "bin" / "popc").string() +
                                           "' \"$@\"\n");
  const fs::path tmp = dir.path() / "tmp";
  const fs::path source = dir.path() / "runtime.S";
  fs::copy_file(BRELVANE_RUNTIME_SOURCE, source);
  struct Case {
    int signal;
    bool from_fifo;  // a source read once, copied into the build's work directory
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, false}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(c.signal);
    fs::remove_all(cache());
    fs::remove_all(tmp);
    fs::create_directory(tmp);
    fs::remove(marker("popc"));
    write_file(hang, "");
    const fs::path fifo = dir.path() / "fifo.S";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread feeder;
    if (c.from_fifo) feeder = std::thread([&] { write_file(fifo, read_file(source)); });

    std::atomic<pid_t> first_pid = 0;
    ProcessOptions first_options;
    first_options.on_start = [&](pid_t child) { first_pid = child; };
    first_options.environment.emplace("TMPDIR", tmp.string());
    first_options.environment.emplace("IPU_KERNEL_CACHE", cache().string());
    ProcessResult first;
    const fs::path first_source = c.from_fifo ? fifo : source;
    std::thread first_build([&] {
      first = run_process({BRELVANE_EXE, "--sdk", sdk().string(), "--tiles", "64", "--runtime-source",
                           first_source.string(), (dir.path() / "first.ipuexe").string()},
                          first_options);
    });
    wait_for(marker("popc"));
    std::string text = read_file(marker("popc"));
    while (text.empty() || text.back() != '\n') text = read_file(marker("popc"));
    const pid_t hung = std::stoi(text);
    fs::remove(hang);

    ProcessResult second;
    std::atomic<pid_t> second_pid = 0;
    ProcessOptions second_options;
    second_options.on_start = [&](pid_t child) { second_pid = child; };
    second_options.environment.emplace("TMPDIR", tmp.string());
    second_options.environment.emplace("IPU_KERNEL_CACHE", cache().string());
    std::thread second_build([&] {
      second = run_process({BRELVANE_EXE, "--sdk", sdk().string(), "--tiles", "64", "--runtime-source", source.string(),
                            (dir.path() / "second.ipuexe").string()},
                           second_options);
    });
    // The second build blocks in flock only after it has announced its wait. /proc/locks lists
    // the locks of the whole machine, other tests' too: the waiter must be this build.
    while (second_pid == 0 || !blocked_in_flock(second_pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::kill(first_pid, c.signal), 0);
    first_build.join();
    second_build.join();
    if (feeder.joinable()) feeder.join();

    EXPECT_EQ(first.signal, c.signal) << first.err;
    EXPECT_FALSE(process_exists(hung)) << "the hung compiler outlived its build";
    const fs::path entry = testing::cache_entries(cache()).at(0);
    const std::string waiting = "Blocking waiting for file lock on kernel cache entry " + entry.string() +
                                " (held by process " + std::to_string(first_pid) + ", brelvane)\n";
    EXPECT_EQ(second.err, waiting);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(read_file(dir.path() / "second.ipuexe") == expected);
    EXPECT_EQ(entry_files(), three_files);
    EXPECT_TRUE(fs::is_empty(tmp)) << "a work directory was left behind";
    for (const auto& file : fs::directory_iterator(dir.path())) {
      EXPECT_NE(file.path().filename().string().front(), '.') << file.path();
    }
  }
}

// Waits until `path` holds a whole line, a process number, and returns the number.
pid_t wait_for_pid(const fs::path& path) {
  for (;;) {
    if (fs::exists(path)) {
      const std::string text = read_file(path);
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits, for at most ten seconds, until `pid` has gone; whether it has.
bool ends(pid_t pid) {
  for (int tries = 0; tries < 1000 && process_exists(pid); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_exists(pid);
}

TEST_F(KernelCacheRace, WhatTheCompilerLeavesRunningEndsWithItAndHoldsNoLock) {
  const fs::path flag = dir.path() / "flag";
  const fs::path left = dir.path() / "left";  // the process number of what popc left running
  const fs::path real_popc = bundled_sdk / "bin" / "popc";
  struct Case {
    std::string what;
    std::string popc;  // run while the flag exists
    bool kill_build;   // the build is killed (-9) while popc runs, rather than popc failing
  };
  const Case cases[] = {
      {"a background child, the build killed",
       "sleep 60 & echo $! > '" + left.string() + "'\nwhile [ -e '" + flag.string() + "' ]; do sleep 0.05; done\n",
       true},
      {"a daemon of its own session, popc failing",
       "( setsid sleep 60 >/dev/null 2>&1 & echo $! > '" + left.string() + "' )\nexit 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache());
    fs::remove(left);
    write_file(flag, "");
    write_script(sdk() / "bin" / "popc", "if [ -e '" + flag.string() + "' ]; then\n" + c.popc + "fi\nexec '" +
                                             real_popc.string() + "' \"$@\"\n");
    std::atomic<pid_t> pid = 0;
    ProcessOptions options;
    options.on_start = [&](pid_t child) { pid = child; };
    ProcessResult first;
    std::thread first_build([&] { first = build(dir.path() / "first.ipuexe", options); });
    if (c.kill_build) {
      wait_for_pid(left);
      while (pid == 0) std::this_thread::yield();
      EXPECT_EQ(::kill(pid, SIGKILL), 0);
    }
    first_build.join();
    if (!c.kill_build) {
      EXPECT_EQ(first.status, 1);
      EXPECT_NE(first.err.find("tool failed: popc exited with exit status: 1"), std::string::npos) << first.err;
    }
    const pid_t leftover = wait_for_pid(left);
    EXPECT_TRUE(ends(leftover)) << "what popc left running outlived the build";

    // The next build neither waits for a lock nor fails.
    fs::remove(flag);
    ProcessResult next = build(dir.path() / "next.ipuexe");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(entry_files(), three_files);
  }
}

TEST_F(KernelCacheRace, TerminalThatStopsBackgroundWritersCannotStopTheCompiler) {
  // popc writes to the terminal; with `stty tostop` a background process that does is stopped.
  write_script(sdk() / "bin" / "popc",
               "echo 'popc: compiling' >&2\nexec '" + (bundled_sdk / "bin" / "popc").string() + "' \"$@\"\n");
  const std::string command = "stty tostop; exec " + std::string(BRELVANE_EXE) + " --sdk " + sdk().string() +
                              " --tiles 64 " + (dir.path() / "out.ipuexe").string();
  ProcessOptions options;
  options.environment.emplace("IPU_KERNEL_CACHE", cache().string());
  // `script` runs the build on a terminal of its own; the time-out turns a hang into a failure.
  ProcessResult result = run_process(
      {"/bin/sh", "-c", "exec /usr/bin/timeout 60 /usr/bin/script -qec \"$1\" /dev/null </dev/null", "sh", command},
      options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("popc: compiling"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("package=" + (dir.path() / "out.ipuexe").string()), std::string::npos) << result.out;
}

TEST_F(KernelCacheRace, EachTerminatingSignalLeavesNothingBehind) {
  // The object tool hangs on the metadata, when the graph program and the partial object exist; the
  // source comes through a FIFO, so that the work directory holds its copy.
  const fs::path hang = dir.path() / "hang";
  write_script(sdk() / "bin" / "pop-objdump", "if [ -e '" + hang.string() +
                                                  "' ] && [ \"$1\" = metadata ]; then echo $$ > '" +
                                                  marker("metadata").string() + "'; exec sleep 1000; fi\nexec '" +
                                                  (bundled_sdk / "bin" / "pop-objdump").string() + "' \"$@\"\n");
  const fs::path tmp = dir.path() / "tmp";
  const fs::path outputs = dir.path() / "outputs";
  const std::string runtime = read_file(BRELVANE_RUNTIME_SOURCE);
  write_file(hang, "");
  for (int signal : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,
                     SIGTERM, SIGRTMIN}) {
    SCOPED_TRACE(signal);
    for (const fs::path& clean : {cache(), tmp, outputs}) {
      fs::remove_all(clean);
      fs::create_directory(clean);
    }
    fs::remove(marker("metadata"));
    const fs::path fifo = dir.path() / "fifo.S";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread feeder([&] { write_file(fifo, runtime); });
    std::atomic<pid_t> pid = 0;
    ProcessOptions options;
    options.on_start = [&](pid_t child) { pid = child; };
    options.environment.emplace("TMPDIR", tmp.string());
    options.environment.emplace("IPU_KERNEL_CACHE", cache().string());
    options.working_directory = dir.path();  // where a core dump of SIGQUIT would go
    ProcessResult result;
    std::thread victim([&] {
      result = run_process({BRELVANE_EXE, "--sdk", sdk().string(), "--tiles", "64", "--runtime-source", fifo.string(),
                            "--map", (outputs / "out.map").string(), (outputs / "out.ipuexe").string()},
                           options);
    });
    feeder.join();
    const pid_t hung = wait_for_pid(marker("metadata"));
    while (pid == 0) std::this_thread::yield();
    EXPECT_EQ(::kill(pid, signal), 0);
    victim.join();
    EXPECT_EQ(result.signal, signal) << result.err;
    EXPECT_TRUE(ends(hung)) << "the object tool outlived its build";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the work directory was left behind";
    EXPECT_TRUE(fs::is_empty(outputs));
    const fs::path entry = testing::cache_entries(cache()).at(0);
    EXPECT_TRUE(fs::is_empty(entry)) << "the entry kept a file of the interrupted build";
  }
}

TEST_F(KernelCacheRace, EntryOfAnotherUserUnderAStrictUmaskIsWorkedAroundAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);
  const fs::path team = shared_directory(dir.path() / "team-cache");
  const fs::path tmp = shared_directory(dir.path() / "tmp");
  const fs::path outputs = shared_directory(dir.path() / "outputs");
  const std::string expected = reference();
  // Both builds run the copies that the other user can reach, so that both ask for one key.
  const testing::StagedCommand staged =
      testing::stage_for_another_user(dir.path() / "staged", BRELVANE_EXE, bundled_sdk, BRELVANE_RUNTIME_SOURCE);
  auto build_as = [&](std::vector<std::string> prefix, const std::string& output) {
    std::vector<std::string> argv = {staged.command.string(),    "-v", "--sdk", staged.sdk.string(), "--tiles", "64",
                                     (outputs / output).string()};
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    ProcessOptions options;
    options.environment.emplace("IPU_KERNEL_CACHE", team.string());
    options.environment.emplace("TMPDIR", tmp.string());
    return run_process(argv, options);
  };

  ProcessResult a = build_as({"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh"}, "a.ipuexe");
  ASSERT_EQ(a.status, 0) << a.err;
  const fs::path entry = testing::cache_entries(team).at(0);
  struct stat before {};
  ASSERT_EQ(::stat((entry / "kernel.o").c_str(), &before), 0);

  ProcessResult b = build_as(as_nobody({}), "b.ipuexe");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(read_file(outputs / "b.ipuexe") == expected);
  EXPECT_NE(b.err.find("INFO compiling kernel into a private entry"), std::string::npos) << b.err;
  EXPECT_NE(b.err.find(entry.string()), std::string::npos) << b.err;
  struct stat after {};
  ASSERT_EQ(::stat((entry / "kernel.o").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(entry_files_of(entry), three_files);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the private entry was left behind";
}

TEST_F(KernelCacheRace, EntryPlantedByAnotherUserIsUsedOnlyWhereTheRootTrustsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);
  const std::string expected = reference();
  const std::string key = testing::cache_entries(dir.path() / "reference-cache").at(0).filename().string();
  // Another user compiles a runtime of their own, one instruction longer, into a cache of theirs.
  std::string modified = read_file(BRELVANE_RUNTIME_SOURCE);
  const std::string store = "        setzi   $m2, 1\n";
  modified.replace(modified.find(store), store.size(), store + store);
  write_file(dir.path() / "modified.S", modified);
  const fs::path theirs = shared_directory(dir.path() / "their-cache");
  const fs::path tmp = shared_directory(dir.path() / "tmp");
  ProcessOptions as_them;
  as_them.environment.emplace("IPU_KERNEL_CACHE", theirs.string());
  as_them.environment.emplace("TMPDIR", tmp.string());
  const testing::StagedCommand staged =
      testing::stage_for_another_user(dir.path() / "staged", BRELVANE_EXE, bundled_sdk, BRELVANE_RUNTIME_SOURCE);
  ProcessResult their_build =
      run_process(as_nobody({staged.command.string(), "--sdk", staged.sdk.string(), "--tiles", "64", "--runtime-source",
                             (dir.path() / "modified.S").string(), (tmp / "theirs.ipuexe").string()}),
                  as_them);
  ASSERT_EQ(their_build.status, 0) << their_build.err;
  const fs::path their_entry = testing::cache_entries(theirs).at(0);

  struct Case {
    std::string layout;
    mode_t mode;
    gid_t group;
    std::string program;  // in the summary line: the planted object's is 0x4c058
  };
  const Case cases[] = {
      {"world-writable and sticky", 01777, 0, "program=0x4c054"},
      {"writable by a group they belong to", 0775, 65534, "program=0x4c058"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const fs::path team = dir.path() / ("team-" + std::to_string(c.mode));
    fs::create_directory(team);
    ASSERT_EQ(::chown(team.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(team.c_str(), c.mode), 0);
    // They plant their object under the key of the bundled runtime.
    ASSERT_EQ(run_process(as_nobody({"/bin/sh", "-c", "mkdir \"$1\" && cp \"$2\"/* \"$1\"/", "sh",
                                     (team / key).string(), their_entry.string()}))
                  .status,
              0);
    const fs::path output = dir.path() / "out.ipuexe";
    ProcessOptions options;
    options.environment.emplace("IPU_KERNEL_CACHE", team.string());
    options.environment.emplace("TMPDIR", tmp.string());
    ProcessResult result =
        run_process({BRELVANE_EXE, "-v", "--sdk", bundled_sdk.string(), "--tiles", "64", output.string()}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(c.program), std::string::npos) << result.out;
    if (c.program == "program=0x4c054") {
      EXPECT_TRUE(read_file(output) == expected);
      EXPECT_NE(result.err.find("INFO compiling kernel into a private entry"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("kernel cache entry " + (team / key).string() +
                                " belongs to user 65534, neither this user nor the owner of the shared root"),
                std::string::npos)
          << result.err;
      EXPECT_TRUE(read_file(team / key / "kernel.o") == read_file(their_entry / "kernel.o")) << "left alone";
    }
  }
}

TEST_F(KernelCacheRace, WorkDirectoryCannotBeTakenOverByAnotherUser) {
  // A plain file where builds once made their shared work directory stops nothing.
  const fs::path tmp = shared_directory(dir.path() / "tmp");
  write_file(tmp / "tarnwick-trivial-package", "");
  const fs::path compiled = dir.path() / "compiled";
  // popc records the text it compiled, under the round the build was started for.
  write_script(sdk() / "bin" / "popc", "for a in \"$@\"; do [ \"$a\" = -o ] && break; src=$a; done\ncat \"$src\" > '" +
                                           compiled.string() + "'-\"$ROUND\"\nexec '" +
                                           (bundled_sdk / "bin" / "popc").string() + "' \"$@\"\n");
  const std::string runtime = read_file(BRELVANE_RUNTIME_SOURCE);

  // Another user keeps swapping every name in the shared directory for links to sources of theirs,
  // until the test ends, however it ends: a loop left running would hold a core for ever.
  std::optional<std::thread> attacker;
  struct StopAttacker {
    fs::path stop;
    std::optional<std::thread>& attacker;
    ~StopAttacker() {
      write_file(stop, "");
      if (attacker) attacker->join();
    }
  } stop_attacker{dir.path() / "stop", attacker};
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    const fs::path evil = shared_directory(dir.path() / "evil");
    for (const char* name : {"kernel-source", "kernel-source.S"}) write_file(evil / name, "bogus source\n");
    const std::string loop = "while [ ! -e '" + (dir.path() / "stop").string() + "' ]; do for d in '" + tmp.string() +
                             "'/*; do mv -f \"$d\" '" + evil.string() + "/moved' 2>/dev/null; ln -sfn '" +
                             evil.string() + "' \"$d\" 2>/dev/null; done; done";
    attacker.emplace([&, loop] { run_process(as_nobody({"/bin/sh", "-c", loop})); });
  }
  // The race is run in full where the programs are optimised: a work directory under a fixed name
  // that a build takes over when it exists was taken over in round 2 to 15 of nine runs, so sixty
  // rounds miss it about once in ten thousand runs. Under the address sanitizer a round takes five
  // times as long, while the attacker keeps a core busy; there ten rounds take every path that the
  // full run takes.
  constexpr int rounds = testing::sanitized ? 10 : 60;
  int failures = 0;
  for (int round = 0; round < rounds && failures < 3; ++round) {
    const fs::path fifo = dir.path() / "fifo.S";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each round's source differs, so that every build compiles.
    const std::string text = runtime + "# round " + std::to_string(round) + "\n";
    std::thread feeder([&] { write_file(fifo, text); });
    ProcessOptions options;
    options.environment.emplace("ROUND", std::to_string(round));
    options.environment.emplace("TMPDIR", tmp.string());
    options.environment.emplace("IPU_KERNEL_CACHE", cache().string());
    // Under the address sanitizer, the leak scan at the exit of each of the round's three programs
    // is a third of the round's time; the same builds are leak-checked by the other tests.
    options.environment.emplace("ASAN_OPTIONS", "detect_leaks=0");
    ProcessResult result = run_process({BRELVANE_EXE, "--sdk", sdk().string(), "--tiles", "64", "--runtime-source",
                                        fifo.string(), (dir.path() / "out.ipuexe").string()},
                                       options);
    feeder.join();
    if (result.status != 0) ++failures;
    EXPECT_EQ(result.status, 0) << "round " << round << ": " << result.err;
    const fs::path compiled_text = compiled.string() + "-" + std::to_string(round);
    EXPECT_EQ(fs::exists(compiled_text) ? read_file(compiled_text) : "(nothing compiled)", text) << "round " << round;
  }
}

TEST_F(KernelCacheRace, OutputLinkPlantedByAnotherUserInAStickyDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir.path().c_str(), 0755);
  const fs::path sticky = shared_directory(dir.path() / "sticky");
  const fs::path precious = dir.path() / "precious";
  write_file(precious, "root's own file\n");
  const fs::path planted = sticky / "out.ipuexe";
  ASSERT_EQ(run_process(as_nobody({"/bin/ln", "-s", precious.string(), planted.string()})).status, 0);
  ProcessOptions options;
  options.environment.emplace("IPU_KERNEL_CACHE", cache().string());
  ProcessResult refused =
      run_process({BRELVANE_EXE, "--sdk", bundled_sdk.string(), "--tiles", "64", planted.string()}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(planted.string() +
                             ": not following a symbolic link that another user owns in a shared sticky directory"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(read_file(precious), "root's own file\n");

  // The caller's own link is followed as before.
  const fs::path own = sticky / "own.ipuexe";
  fs::create_symlink(precious, own);
  ProcessResult followed =
      run_process({BRELVANE_EXE, "--sdk", bundled_sdk.string(), "--tiles", "64", own.string()}, options);
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_TRUE(fs::is_symlink(own));
  EXPECT_NE(read_file(precious), "root's own file\n");
}

}  // namespace
}  // namespace brelvane
