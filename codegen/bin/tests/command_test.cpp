// The command line, tested on the real binary as a process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;

// The SDK variable is removed so that only the command line decides.
ProcessResult run_command(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), BRELVANE_EXE);
  // try_emplace leaves an existing key alone, so a test that passes its own value for the variable
  // keeps it.
  options.environment.try_emplace("POPLAR_SDK_ENABLED", std::nullopt);
  return run_process(args, options);
}

TEST(CommandLine, HelpShowsEveryOptionWithItsNotes) {
  ProcessResult result = run_command({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Each piece is looked for on its own, so the order and spacing between options may change. A
  // note has to stay on one line, though, since a line break inside it would defeat the search.
  for (const char* expected : {
           "Build a minimal IPU21 package that starts every tile and records completion",
           "Usage: brelvane [OPTIONS] --sdk <SDK> <OUTPUT>",
           "<OUTPUT>",
           "Destination `.ipuexe` package",
           "--sdk <SDK>",
           "Poplar SDK root containing bin/popc and bin/pop-objdump [env: POPLAR_SDK_ENABLED]",
           "--tiles <TILES>",
           "Number of consecutive physical tiles to include [default: 1472]",
           "--runtime-source <RUNTIME_SOURCE>",
           "Override the retained static runtime assembly source",
           "-v,--verbose",
           "Print build events on standard error; -vv adds the link stages",
           "Print help",
           "Print version",
       }) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  }
}

TEST(CommandLine, VersionGoesToStandardOutput) {
  // The short form is a capital V, since -v already means verbose.
  for (const char* flag : {"--version", "-V"}) {
    ProcessResult result = run_command({flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "brelvane 0.1.0\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLine, ParserFailuresExitTwoWithUsage) {
  // These fail while the arguments are parsed, which gives status 2 and the usage text. A number
  // that is well formed but not allowed gets status 1 instead. 4294967296 is 2^32, one more than
  // 32 unsigned bits hold, so it belongs here, while 4294967295 parses and is left to the
  // tile-count rule.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "--sdk", "/nonexistent", "out.ipuexe"},
      {"--sdk", "/nonexistent"},
      {"out.ipuexe"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", "-1"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", "x"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", ""},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", "4294967296"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", "1e3"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", " 64"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", "0x40"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--tiles", "+64"},
      {"--sdk", "/nonexistent", ""},
      {"--sdk", "", "out.ipuexe"},
      {"--sdk", "/nonexistent", "out.ipuexe", "--runtime-source", ""},
  };
  for (const auto& args : cases) {
    ProcessResult result = run_command(args);
    std::string shown;
    // Quoting every argument keeps an empty one, or the leading space of " 64", visible in a
    // failure message.
    for (const auto& arg : args) shown += "'" + arg + "' ";
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_NE(result.err.find("Usage: brelvane"), std::string::npos) << shown << result.err;
    // The text of the tile-count rule must be absent, which shows that the value was turned down
    // by the parser and not by the later check.
    EXPECT_EQ(result.err.find("--tiles must be"), std::string::npos) << shown;
  }
}

TEST(CommandLine, EmptySdkVariableCountsAsUnset) {
  ProcessOptions options;
  options.environment["POPLAR_SDK_ENABLED"] = "";
  ProcessResult result = run_process({BRELVANE_EXE, "out.ipuexe"}, options);
  // Status 2 is the parser's answer to a missing SDK. Had the empty value been taken as a path,
  // the build would have got past parsing.
  EXPECT_EQ(result.status, 2);
}

TEST(CommandLine, TileCountRuleComesBeforeTheSdk) {
  const std::string message = "Error: --tiles must be a nonzero multiple of 64 and at most 1472\n";
  // 63 and 65 lie on either side of a valid count. 1536 is 24 * 64, a proper multiple but above
  // the maximum of 1472 = 23 * 64. "00" parses as zero and fails the nonzero part of the rule.
  for (const char* tiles : {"0", "63", "65", "1536", "4294967295", "00"}) {
    // The SDK path does not exist, so a program that looked at the SDK first would report that and
    // not the tile count.
    ProcessResult result = run_command({"--sdk", "/nonexistent/sdk", "out.ipuexe", "--tiles", tiles});
    EXPECT_EQ(result.status, 1) << tiles;
    EXPECT_EQ(result.err, message) << tiles;
    EXPECT_EQ(result.out, "") << tiles;
  }
}

TEST(CommandLine, SdkFromTheEnvironmentSatisfiesTheParser) {
  // The tile-count failure shows that parsing succeeded with the SDK taken from the variable.
  ProcessOptions options;
  options.environment["POPLAR_SDK_ENABLED"] = "/nonexistent/sdk";
  ProcessResult result = run_process({BRELVANE_EXE, "out.ipuexe", "--tiles", "65"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: --tiles must be a nonzero multiple of 64 and at most 1472\n");
}

TEST(CommandLine, RunningOutOfMemoryIsAFailureReportNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  // A 200 MB source (sparse, so it costs no disk) read under a 128 MB address-space limit.
  testing::TempDir dir;
  std::filesystem::path source = dir.path() / "huge.S";
  testing::write_file(source, "");
  // Growing the empty file leaves a hole that reads as zeros: 200 << 20 is 209715200 bytes, more
  // than the whole limit of 134217728.
  std::filesystem::resize_file(source, 200U << 20);
  ProcessOptions options;
  options.environment["IPU_KERNEL_CACHE"] = (dir.path() / "cache").string();
  // prlimit sets the limit on itself and then executes the build in its place, so the test process
  // keeps its own address space and the status seen is the build's.
  ProcessResult result = run_process({"/usr/bin/prlimit", "--as=134217728", BRELVANE_EXE, "--sdk", "/nonexistent",
                                      "--runtime-source", source.string(), (dir.path() / "out.ipuexe").string()},
                                     options);
  // An abort would end the process by a signal. Status 1 with this one line shows that the failed
  // allocation was reported like any other error, and that the source was read before the missing
  // SDK mattered.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: out of memory\n");
#endif
}

}  // namespace
}  // namespace brelvane
