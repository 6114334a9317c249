#include "toolchain/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/file.hpp"
#include "support/signal_cleanup.hpp"

extern char** environ;

namespace brelvane {

namespace {

// Tells the parent why the program could not be started; there is nothing to do if even that fails.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls. The program leads a process
// group of its own, so that a build that is interrupted can end it with everything it started;
// it is killed when this process dies, however it dies, so that no compiler outlives its build
// and goes on writing into (or holding the lock of) a cache entry that nobody waits for. Its
// standard output goes where it was redirected, or to this process's standard error: ours holds
// the summary line alone.
[[noreturn]] void exec_child(const char* program, char* const* argv, int output_fd, int inherited_fd, pid_t parent,
                             int report_fd) {
  // This process's handlers must not run here: the child takes the default action until it
  // execs (a signal ignored since the build started stays ignored), then the program chooses.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) ::signal(signal, SIG_DFL);
  }
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (::dup2(output_fd >= 0 ? output_fd : STDERR_FILENO, STDOUT_FILENO) < 0) {
    report_and_exit(report_fd, errno);
  }
  // The inherited descriptor loses close-on-exec in the child only.
  if (inherited_fd >= 0) ::fcntl(inherited_fd, F_SETFD, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, environ);
  report_and_exit(report_fd, errno);
}

// Starts the program and returns its process ID, which is also its process group's. A program
// that cannot be started is reported through a close-on-exec pipe: the system's error when exec
// failed, nothing once it succeeded.
std::expected<pid_t, IoError> start_child(const char* program, char* const* argv, int output_fd, int inherited_fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno());
  UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);
  const pid_t parent = ::getpid();
  sigset_t handled;
  sigset_t previous;
  ::sigemptyset(&handled);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, &previous);
  pid_t child = ::fork();
  if (child == 0) exec_child(program, argv, output_fd, inherited_fd, parent, writer.get());
  const int fork_error = errno;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return std::unexpected(IoError::from_errno(fork_error));
  ::setpgid(child, child);  // also here, so that the group exists before anyone signals it
  writer.close();

  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(reader.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return child;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(IoError::from_errno(error));
}

std::string tool_failure_text(std::string_view name, int status) {
  return fmt::format("{} exited with {}", name, describe_wait_status(status));
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    // Real-time signals have no abbreviation; they are shown by number alone.
    const char* abbreviation = sigabbrev_np(signal);
    std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", signal, abbreviation)
                                               : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  // waitpid without WUNTRACED never reports a stopped child; kept total for safety.
  return fmt::format("wait status: {}", status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
  // The output file is opened here rather than in the child, so that a file that cannot be
  // created is told apart from a program that cannot be started. O_CLOEXEC keeps it out of the
  // child except as its standard output.
  const std::optional<std::filesystem::path>& output_path = command.standard_output;
  UniqueFd output(output_path ? ::open(output_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1);
  if (output_path && output.get() < 0) return std::unexpected(IoError::from_errno().at(output_path->native()));
  int output_fd = output_path ? output.get() : command.standard_output_fd;

  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(program.data());
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  auto child = start_child(program.c_str(), argv.data(), output_fd, command.inherited_fd);
  if (!child) return std::unexpected(child.error().at(command.program.native()));
  SignalChildGroup running(*child);
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(tool_failure_text(name, status)));
}

}  // namespace brelvane
