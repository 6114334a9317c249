// What the command writes and where, as its caller sees it: standard streams closed or full, the
// summary line alone on standard output, outputs that name inputs, the package and the map
// published together, the caller's own streams as outputs, and failures that name their file.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/escape.hpp"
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

void make_executable(const fs::path& path) { fs::permissions(path, fs::perms::owner_all); }

class Outputs : public ::testing::Test {
 protected:
  Outputs() {
    fs::copy_file(BRELVANE_RUNTIME, runtime);
    ProcessResult reference_build = build({"reference.ipuexe"});
    EXPECT_EQ(reference_build.status, 0) << reference_build.err;
    reference = read_file(dir() / "reference.ipuexe");
    summary = reference_build.out.substr(std::string("package=reference.ipuexe").size());
  }

  fs::path dir() const { return sandbox.path(); }

  // The command in the sandbox, started by `sh -c "<setup>; exec ..."` when a setup is given.
  ProcessResult build(std::vector<std::string> args, const std::string& setup = {}, const fs::path& sdk = bundled_sdk,
                      std::function<void(pid_t)> on_start = {}) const {
    if (std::find(args.begin(), args.end(), "--tiles") == args.end()) args.insert(args.begin(), {"--tiles", "64"});
    args.insert(args.begin(), {BRELVANE_EXE, "--sdk", sdk.string()});
    if (!setup.empty()) args.insert(args.begin(), {"/bin/sh", "-c", setup + "; exec \"$0\" \"$@\""});
    ProcessOptions options;
    options.environment.emplace("IPU_KERNEL_CACHE", (dir() / "cache").string());
    options.environment.emplace("TMPDIR", dir().string());
    options.working_directory = dir();
    options.on_start = std::move(on_start);
    return run_process(args, options);
  }

  // The summary line for OUTPUT `path` of a 64-tile build.
  std::string summary_for(const std::string& path) const { return "package=" + path + summary; }

  std::vector<std::string> hidden_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir sandbox;
  fs::path runtime = dir() / "runtime.S";
  std::string reference;
  std::string summary;  // the summary line after its package field
};

TEST_F(Outputs, ClosedOrFullStandardStreamsNeverCorruptThePackageAndTheStatusTellsWhatHappened) {
  struct Case {
    const char* setup;
    int status;
    std::string err;  // what reaches standard error, where it is open
  };
  const Case cases[] = {
      {"exec 2>&-", 0, ""},
      {"exec >&-", 1, "Error: write the summary to standard output\n\nCaused by:\n    Bad file descriptor\n"},
      {"exec >/dev/full", 1,
       "Error: write the summary to standard output\n\nCaused by:\n    No space left on device\n"},
  };
  for (const Case& c : cases) {
    for (bool verbose : {false, true}) {
      SCOPED_TRACE(std::string(c.setup) + (verbose ? " -v" : ""));
      write_file(dir() / "app.ipuexe", "previous");
      std::vector<std::string> args = {"app.ipuexe"};
      if (verbose) args.insert(args.begin(), "-v");
      ProcessResult result = build(args, c.setup);
      EXPECT_EQ(result.status, c.status) << result.err;
      if (c.status == 0) {
        EXPECT_TRUE(read_file(dir() / "app.ipuexe") == reference) << "not the bytes of a normal build";
        EXPECT_EQ(result.out, summary_for("app.ipuexe"));
      } else {
        EXPECT_EQ(read_file(dir() / "app.ipuexe"), "previous");
        EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
      }
      EXPECT_EQ(hidden_names(), std::vector<std::string>{});
    }
  }
}

TEST_F(Outputs, StandardOutputHoldsTheSummaryAloneWhateverTheCompilerPrints) {
  // popc prints a warning on its standard output; pop-objdump's standard output is its product.
  const fs::path sdk = dir() / "chatty-sdk";
  fs::create_directories(sdk / "bin");
  write_file(sdk / "bin" / "popc",
             "#!/bin/sh\necho 'popc says hello'\nexec '" + (bundled_sdk / "bin/popc").string() + "' \"$@\"\n");
  make_executable(sdk / "bin" / "popc");
  fs::copy_file(bundled_sdk / "bin" / "pop-objdump", sdk / "bin" / "pop-objdump");
  ProcessResult result = build({"app.ipuexe"}, {}, sdk);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, summary_for("app.ipuexe"));
  EXPECT_NE(result.err.find("popc says hello\n"), std::string::npos) << result.err;
  EXPECT_TRUE(read_file(dir() / "app.ipuexe") == reference);
}

TEST_F(Outputs, SummaryEscapesWhatWouldBreakItsLineOrFakeAFieldAndReadsBackToThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.ipuexe", "plain.ipuexe"},
      {"with space.ipuexe", "\"with space.ipuexe\""},
      {"two\nlines.ipuexe", "\"two\\nlines.ipuexe\""},
      {"x tiles=64 entry=0x0.ipuexe", "\"x tiles=64 entry=0x0.ipuexe\""},
      {"bell\x07.ipuexe", "\"bell\\x07.ipuexe\""},
      {"say \"hi\".ipuexe", "\"say \\\"hi\\\".ipuexe\""},
      {"a\xe2\x80\xa8z.ipuexe", "\"a\\u{2028}z.ipuexe\""},                // line separator
      {"exe.\xe2\x80\xaeuepi", "\"exe.\\u{202e}uepi\""},                  // right-to-left override
      {"zero\xe2\x80\x8bwidth.ipuexe", "\"zero\\u{200b}width.ipuexe\""},  // zero-width space
      {"\xef\xbb\xbf"
       "bom.ipuexe",
       "\"\\u{feff}bom.ipuexe\""},            // byte-order mark
      {"b\xff.ipuexe", "\"b\\xff.ipuexe\""},  // not UTF-8
  };
  for (const auto& [output, shown] : cases) {
    SCOPED_TRACE(shown);
    ProcessResult result = build({output});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, summary_for(shown));
    EXPECT_TRUE(read_file(dir() / output) == reference) << output;
    // What a user pastes back from the line is the path.
    std::string value = result.out.substr(std::string("package=").size());
    value.resize(value.size() - summary.size());
    if (value.starts_with('"')) value = value.substr(1, value.size() - 2);
    EXPECT_EQ(unescaped(value), output);
  }
}

TEST_F(Outputs, PackageAndMapThatWillReplaceOneFileAreRefusedBeforeAnythingIsWritten) {
  write_file(dir() / "old.ipuexe", "old package");
  fs::create_symlink("new.ipuexe", dir() / "dangling");
  fs::create_directory(dir() / "sub");
  const std::pair<std::string, std::string> pairs[] = {
      {"new.ipuexe", "new.ipuexe"},         // neither exists yet
      {"old.ipuexe", "old.ipuexe"},         // the one file exists
      {"dangling", "new.ipuexe"},           // through a link to a file yet to be made
      {"./new.ipuexe", "new.ipuexe"},       // another path to the same name
      {"sub/../new.ipuexe", "new.ipuexe"},  // and another
  };
  for (const auto& [output, map] : pairs) {
    for (bool swapped : {false, true}) {
      const std::string& package = swapped ? map : output;
      const std::string& link_map = swapped ? output : map;
      SCOPED_TRACE(package + " " + link_map);
      ProcessResult result = build({"--map", link_map, package});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "Error: OUTPUT " + package + " is the link map " + link_map + "\n");
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(fs::exists(dir() / "new.ipuexe"));
      EXPECT_EQ(read_file(dir() / "old.ipuexe"), "old package");
      EXPECT_EQ(hidden_names(), std::vector<std::string>{});
    }
  }
}

TEST_F(Outputs, ConcurrentBuildsToOnePairLeaveAPackageAndAMapOfTheSameBuild) {
  // Each build links its own runtime; a pair of the same build is the pair that build makes alone.
  // Each sanitized build costs ten times as much, and the sanitizers look at the same code again:
  // there a few builds and one round; the race itself is met where the programs are optimised.
  constexpr std::size_t builds = testing::sanitized ? 12 : 50;
  constexpr int rounds = testing::sanitized ? 1 : 5;
  const std::string source = read_file(runtime);
  const std::string start = "tarnwick_static_start:\n";
  ASSERT_NE(source.find(start), std::string::npos);
  auto run_all = [&](const std::function<std::vector<std::string>(std::size_t)>& args_of) {
    std::vector<ProcessResult> results(builds);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < builds; ++i) threads.emplace_back([&, i] { results[i] = build(args_of(i)); });
    for (std::thread& thread : threads) thread.join();
    for (const ProcessResult& result : results) EXPECT_EQ(result.status, 0) << result.err;
  };
  auto runtime_of = [&](std::size_t i) { return (dir() / fmt::format("runtime-{}.S", i)).string(); };
  std::vector<std::pair<std::string, std::string>> alone;  // each build's package and map
  for (std::size_t i = 0; i < builds; ++i) {
    std::string variant = source;
    variant.insert(variant.find(start) + start.size(), fmt::format("        setzi   $m4, {}\n", i + 1));
    write_file(runtime_of(i), variant);
  }
  run_all([&](std::size_t i) {
    return std::vector<std::string>{"--runtime-source", runtime_of(i), "--map", fmt::format("alone-{}.map", i),
                                    fmt::format("alone-{}.ipuexe", i)};
  });
  for (std::size_t i = 0; i < builds; ++i) {
    alone.emplace_back(read_file(dir() / fmt::format("alone-{}.ipuexe", i)),
                       read_file(dir() / fmt::format("alone-{}.map", i)));
  }
  ASSERT_NE(alone[0].first, alone[1].first);

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    run_all([&](std::size_t i) {
      return std::vector<std::string>{"--runtime-source", runtime_of(i), "--map", "same.map", "same.ipuexe"};
    });
    const std::pair<std::string, std::string> pair = {read_file(dir() / "same.ipuexe"), read_file(dir() / "same.map")};
    const auto from = std::find_if(alone.begin(), alone.end(), [&](const auto& a) { return a.first == pair.first; });
    ASSERT_NE(from, alone.end()) << "a package no build made";
    EXPECT_TRUE(from->second == pair.second)
        << "the package of runtime-" << from - alone.begin() << ".S beside the map of "
        << pair.second.substr(0, pair.second.find('\n'));
    EXPECT_EQ(hidden_names(), std::vector<std::string>{});
  }
}

TEST_F(Outputs, InputsNamedAsOutputsAreRefusedBeforeAnythingIsWritten) {
  const fs::path sdk = dir() / "sdk";
  fs::create_directories(sdk / "bin");
  for (const char* tool : {"popc", "pop-objdump"}) fs::copy_file(bundled_sdk / "bin" / tool, sdk / "bin" / tool);
  fs::create_symlink(runtime, dir() / "link.S");
  fs::create_hard_link(runtime, dir() / "hard.S");
  write_file(dir() / "old.map", "old map\n");
  fs::create_hard_link(dir() / "old.map", dir() / "old-map-too");
  // The entry this SDK's builds use: the one the warm build adds beside the reference build's.
  const std::vector<fs::path> listed = testing::cache_entries(dir() / "cache");
  const std::set<fs::path> before(listed.begin(), listed.end());
  ASSERT_EQ(build({"--runtime-source", runtime.string(), "warm.ipuexe"}, {}, sdk).status, 0);
  const std::vector<fs::path> now_listed = testing::cache_entries(dir() / "cache");
  std::set<fs::path> after(now_listed.begin(), now_listed.end());
  for (const fs::path& old : before) after.erase(old);
  ASSERT_EQ(after.size(), 1U);
  const fs::path entry = *after.begin();
  const fs::path popc = sdk / "bin" / "popc";
  const std::string runtime_text = read_file(runtime);
  const std::string popc_bytes = read_file(popc);
  const std::string object = read_file(entry / "kernel.o");

  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  const std::string is_runtime = " is the runtime source " + runtime.string() + "\n";
  const Case cases[] = {
      {{runtime.string()}, "Error: OUTPUT " + runtime.string() + is_runtime},
      {{"link.S"}, "Error: OUTPUT link.S" + is_runtime},
      {{"hard.S"}, "Error: OUTPUT hard.S" + is_runtime},
      {{"--map", "link.S", "app.ipuexe"}, "Error: --map link.S" + is_runtime},
      {{popc.string()}, "Error: OUTPUT " + popc.string() + " is the SDK program " + popc.string() + "\n"},
      {{(entry / "kernel.o").string()},
       "Error: OUTPUT " + (entry / "kernel.o").string() + " is a file of the kernel cache entry in use " +
           (entry / "kernel.o").string() + "\n"},
      {{"--map", "old.map", "old-map-too"}, "Error: OUTPUT old-map-too is the link map old.map\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--runtime-source", runtime.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = build(args, {}, sdk);
    EXPECT_EQ(result.status, 1) << c.report;
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(read_file(runtime), runtime_text);
  EXPECT_TRUE(read_file(popc) == popc_bytes);
  EXPECT_TRUE(read_file(entry / "kernel.o") == object);
  EXPECT_EQ(read_file(dir() / "old.map"), "old map\n");
  EXPECT_FALSE(fs::exists(dir() / "app.ipuexe"));
  EXPECT_EQ(hidden_names(), std::vector<std::string>{});
}

TEST_F(Outputs, PackageAndMapArePublishedTogetherOrNotAtAll) {
  write_file(dir() / "app.ipuexe", "old package");
  write_file(dir() / "app.map", "old map");
  const std::pair<const char*, std::vector<std::string>> failures[] = {
      {"", {"--map", "app.map", "no-such-directory/app.ipuexe"}},
      // The package's write fails after the map is complete.
      {"trap '' XFSZ; ulimit -f 128", {"--tiles", "1472", "--map", "app.map", "app.ipuexe"}},
  };
  for (const auto& [setup, args] : failures) {
    ProcessResult result = build(args, setup);
    EXPECT_EQ(result.status, 1) << setup;
    EXPECT_EQ(read_file(dir() / "app.map"), "old map") << setup;
    EXPECT_EQ(read_file(dir() / "app.ipuexe"), "old package") << setup;
    EXPECT_EQ(hidden_names(), std::vector<std::string>{});
  }
  ProcessResult result = build({"--map", "app.map", "app.ipuexe"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_file(dir() / "app.map").starts_with("# brelvane link map of "));
  EXPECT_TRUE(read_file(dir() / "app.ipuexe") == reference);
}

TEST_F(Outputs, BuildKilledAtAnyMomentLeavesTheOldOutputsOrTheNewOnesAndNothingBeside) {
  const std::vector<std::string> args = {"--tiles", "1472", "--map", "app.map", "app.ipuexe"};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(build(args).status, 0);
  const auto duration = std::chrono::steady_clock::now() - started;
  const std::string new_package = read_file(dir() / "app.ipuexe");
  const std::string new_map = read_file(dir() / "app.map");

  // What a kill may leave: nothing, or the steps of publishing, in their order. Both outputs are
  // complete before either gets a name; then the package is named, the map is named, the package
  // replaces the old one, the map replaces the old one. (Replacing a file can take milliseconds,
  // as the file system writes the new one out first, so a kill lands there often.) As package,
  // map, hidden package, hidden map, each "new" or "-":
  const std::set<std::string> after_sigkill = {"- - - -", "- - new -", "- - new new", "new - - new", "new new - -"};
  const std::set<std::string> after_sigterm = {"- - - -", "new new - -"};
  // Where the file system has no unnamed files, the outputs are written under their hidden names
  // from the start, and only a signal the build can handle leaves nothing.
  const int unnamed = ::open(dir().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) ::close(unnamed);
  // Kills spread over a build: before the outputs exist, while they are written, published.
  for (int signal : {SIGKILL, SIGTERM}) {
    if (signal == SIGKILL && unnamed < 0) continue;
    for (int tenth = 0; tenth < 10; ++tenth) {
      SCOPED_TRACE(fmt::format("signal {} after {} tenths of a build", signal, tenth));
      write_file(dir() / "app.ipuexe", "old package");
      write_file(dir() / "app.map", "old map");
      std::thread killer;
      ProcessResult result = build(args, {}, bundled_sdk, [&](pid_t pid) {
        killer = std::thread([pid, signal, delay = duration * tenth / 10] {
          std::this_thread::sleep_for(delay);
          ::kill(pid, signal);
        });
      });
      killer.join();
      if (result.status != 0) {
        EXPECT_EQ(result.signal, signal) << result.err;
      }

      // Every file is whole: the old one or the new one, hidden or not.
      auto state_of = [&](const fs::path& path, const std::string& old_bytes, const std::string& new_bytes) {
        if (!fs::exists(path)) return "-";
        const std::string bytes = read_file(path);
        EXPECT_TRUE(bytes == old_bytes || bytes == new_bytes) << path << ": " << bytes.size() << " bytes";
        return bytes == new_bytes ? "new" : "-";
      };
      fs::path hidden_package, hidden_map;
      for (const std::string& name : hidden_names()) {
        (name.starts_with(".app.ipuexe.") ? hidden_package : hidden_map) = dir() / name;
      }
      const std::string state = fmt::format("{} {} {} {}", state_of(dir() / "app.ipuexe", "old package", new_package),
                                            state_of(dir() / "app.map", "old map", new_map),
                                            hidden_package.empty() ? "-" : state_of(hidden_package, "", new_package),
                                            hidden_map.empty() ? "-" : state_of(hidden_map, "", new_map));
      EXPECT_TRUE((signal == SIGKILL ? after_sigkill : after_sigterm).contains(state)) << state;
      EXPECT_LE(hidden_names().size(), 2U);
      for (const std::string& name : hidden_names()) fs::remove(dir() / name);
    }
  }
}

TEST_F(Outputs, CallersOwnStreamsAreWrittenInPlace) {
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    // On a pipe: the stream holds the package alone, and the summary goes to standard error.
    ProcessResult piped = build({name});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == reference) << "not the bytes of a normal build";
    EXPECT_EQ(piped.err, summary_for(name));

    // On a file: the same, in the file the caller opened.
    ProcessResult redirected = build({name}, "exec >'" + (dir() / "redirected").string() + "'");
    ASSERT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_TRUE(read_file(dir() / "redirected") == reference);

    // The map on standard output, before the summary.
    ProcessResult map = build({"--map", name, "app.ipuexe"});
    ASSERT_EQ(map.status, 0) << map.err;
    EXPECT_TRUE(map.out.starts_with("# brelvane link map of ")) << map.out;
    EXPECT_TRUE(map.out.ends_with(summary_for("app.ipuexe"))) << map.out;
  }
  EXPECT_EQ(hidden_names(), std::vector<std::string>{});
}

TEST_F(Outputs, FailuresNameTheFileOrProgramTheyConcern) {
  const fs::path objdump = bundled_sdk / "bin" / "pop-objdump";
  auto sdk_with_popc = [&](const std::string& name, const std::function<void(const fs::path&)>& make_popc) {
    const fs::path sdk = dir() / name;
    fs::create_directories(sdk / "bin");
    fs::copy_file(objdump, sdk / "bin" / "pop-objdump");
    make_popc(sdk / "bin" / "popc");
    return sdk;
  };
  const fs::path directory = sdk_with_popc("directory", [](const fs::path& p) { fs::create_directory(p); });
  const fs::path not_executable = sdk_with_popc("not-executable", [](const fs::path& p) { write_file(p, ""); });
  const fs::path dangling = sdk_with_popc("dangling", [](const fs::path& p) { fs::create_symlink("nowhere", p); });
  const fs::path no_interpreter = sdk_with_popc("no-interpreter", [](const fs::path& p) {
    write_file(p, "exit 0\n");
    make_executable(p);
  });
  struct Case {
    fs::path sdk;
    std::vector<std::string> args;
    std::string cause;  // the I/O error's text, beneath "compile <runtime>"
  };
  const Case cases[] = {
      {"/nonexistent", {"app.ipuexe"}, "/nonexistent/bin/popc: No such file or directory"},
      {directory, {"app.ipuexe"}, (directory / "bin/popc").string() + ": Permission denied"},
      {not_executable, {"app.ipuexe"}, (not_executable / "bin/popc").string() + ": Permission denied"},
      {dangling, {"app.ipuexe"}, (dangling / "bin/popc").string() + ": No such file or directory"},
      {no_interpreter, {"app.ipuexe"}, (no_interpreter / "bin/popc").string() + ": Exec format error"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--runtime-source", runtime.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = build(args, {}, c.sdk);
    EXPECT_EQ(result.status, 1) << c.cause;
    EXPECT_EQ(result.err, fmt::format("Error: compile {}\n\nCaused by:\n    0: I/O error: {}\n    1: {}\n",
                                      runtime.string(), c.cause, c.cause));
  }

  // A full disk names the package it could not write.
  ProcessResult full = build({"/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err,
            "Error: Cap'n Proto error: /dev/full: No space left on device\n\nCaused by:\n"
            "    /dev/full: No space left on device\n");

  // A copy of the program outside its build tree and any install has no runtime of its own.
  fs::create_directories(dir() / "elsewhere" / "bin");
  const fs::path copy = dir() / "elsewhere" / "bin" / "brelvane";
  fs::copy_file(BRELVANE_EXE, copy);
  ProcessResult stray = run_process({copy.string(), "--sdk", bundled_sdk.string(), (dir() / "app.ipuexe").string()});
  EXPECT_EQ(stray.status, 1);
  EXPECT_NE(stray.err.find("no static runtime for " + copy.string() + ": " +
                           (dir() / "elsewhere" / "share/brelvane/static_runtime.S").string() + " is not there"),
            std::string::npos)
      << stray.err;
}

}  // namespace
}  // namespace brelvane
