/*
 * Runs small shell scripts through `run` and checks what reaches the program, what its output file
 * holds and how failures are reported. Each test writes its own script or file into a temporary
 * directory, so no real compiler is needed. Failures of the program are expected as `Tool` errors,
 * failures to start it or to open its output as `Io`. The last test feeds hand-made wait statuses
 * to the renderer without starting a process.
 */
#include "toolchain/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "toolchain/tests/toolchain_scripts.hpp"

namespace brelvane {
namespace {

using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

TEST(ProcessRun, PassesArgumentsVerbatimAndInheritsEnvironmentAndDirectory) {
  TempDir dir;
  // The brackets make empty arguments and inner spaces visible. A shell between `run` and the
  // script would expand $HOME and *, and split a;b into two commands.
  write_script(dir.path() / "echo-args",
               "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
               "printf 'var=%s\\n' \"$BRELVANE_PROCESS_TEST\"\n"
               "printf 'cwd=%s\\n' \"$(pwd -P)\"\n");
  ScopedEnvironment environment;
  environment.set("BRELVANE_PROCESS_TEST", "inherited value");
  std::filesystem::path output = dir.path() / "out.txt";
  // The old text would show after the new output if the file were opened without truncation and
  // the new output were shorter.
  write_file(output, "older and much longer contents that must be truncated away\n");

  Command command{dir.path() / "echo-args", {"two words", "$HOME", "a;b", "", "*"}, output};
  ASSERT_TRUE(run(command, "echo-args").has_value());

  // pwd -P prints the path with symbolic links resolved, so the expected directory is made
  // canonical too.
  EXPECT_EQ(read_file(output), "[two words]\n[$HOME]\n[a;b]\n[]\n[*]\nvar=inherited value\ncwd=" +
                                   std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST(ProcessRun, ReportsFailuresWithTheDisplayNameAndStatus) {
  struct Case {
    // In the second script $$ is the shell's own process number, so the script ends by a signal
    // rather than by an exit code.
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"exit 3\n", "tool failed: popc exited with exit status: 3"},
      {"kill -KILL $$\n", "tool failed: popc exited with signal: 9 (SIGKILL)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    write_script(dir.path() / "tool", c.body);
    // The script is called tool but the name passed is popc, which shows that the message uses the
    // name and not the path.
    auto result = run(Command{dir.path() / "tool", {}, std::nullopt}, "popc");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Tool);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().causes().empty());
  }
}

TEST(ProcessRun, SucceedsOnExitZeroEvenWithoutOutput) {
  TempDir dir;
  write_script(dir.path() / "silent", "exit 0\n");
  std::filesystem::path output = dir.path() / "out.o";
  ASSERT_TRUE(run(Command{dir.path() / "silent", {}, output}, "silent").has_value());
  // The output file exists although the script wrote nothing, because it is created before the
  // program starts.
  EXPECT_TRUE(std::filesystem::is_regular_file(output));
  EXPECT_EQ(std::filesystem::file_size(output), 0U);
}

TEST(ProcessRun, ProgramThatCannotBeStartedIsAnIoError) {
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
  // With no execute bit at all, even root is refused execution, so the case holds for any user.
  std::filesystem::permissions(dir.path() / "not-executable", std::filesystem::perms::owner_read);
  struct Case {
    std::filesystem::path program;
    std::string message;
  };
  const Case cases[] = {
      {dir.path() / "missing", "I/O error: " + (dir.path() / "missing").string() + ": No such file or directory"},
      {dir.path() / "not-executable", "I/O error: " + (dir.path() / "not-executable").string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto result = run(Command{c.program, {}, std::nullopt}, "popc");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(ProcessRun, OutputFileThatCannotBeCreatedStopsBeforeTheProgramRuns) {
  TempDir dir;
  // The script leaves a file behind as proof that it ran; its absence below shows that the failed
  // output stopped the start.
  write_script(dir.path() / "tool", "touch '" + (dir.path() / "ran").string() + "'\n");
  auto result = run(Command{dir.path() / "tool", {}, dir.path() / "no-such-dir" / "out.o"}, "tool");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "I/O error: " + (dir.path() / "no-such-dir" / "out.o").string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(ProcessWaitStatus, RendersExitCodesSignalsAndCoreDumps) {
  struct Case {
    // A raw wait status holds the exit code in bits 8 to 15 and the signal in the low 7, so exit
    // code 3 is 0x300. WCOREFLAG is added to the signal number.
    int status;
    std::string text;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(3, 0), "exit status: 3"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
      // Real-time signals have no name of their own.
      {SIGRTMIN + 1, "signal: " + std::to_string(SIGRTMIN + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(describe_wait_status(c.status), c.text);
  }
}

}  // namespace
}  // namespace brelvane
