#include "toolchain/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "support/file.hpp"
#include "support/signal_cleanup.hpp"

extern char** environ;

namespace brelvane {

namespace {

// What the program's side tells this process through the report pipe: that the program could not
// be started (the system's error), or how it ended (its wait status).
struct Report {
  enum Kind : int { NotStarted, Ended } kind;
  int value;
};

void send(int report_fd, Report report) {
  while (::write(report_fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// What the supervisor and the program need, prepared before the fork.
struct Launch {
  const char* program;
  char* const* argv;
  int output_fd;
  int report_fd;
  const char* directory;  // where the program runs; null: here
  const char* cleanup;    // removed when the build dies meanwhile; null: nothing
};

// The rest runs in the supervisor and the program before exec: forked from a process that may have
// threads (a test's), so only async-signal-safe calls.

// In the program, between fork and exec. It is killed when its supervisor dies, however that
// dies; it takes the default action of every signal the build handles (or keeps one ignored
// since the build started), with no signal blocked.
[[noreturn]] void exec_program(const Launch& launch, bool term_ignored) {
  const char* program = launch.program;
  const int output_fd = launch.output_fd;
  const int report_fd = launch.report_fd;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
  if (launch.directory != nullptr && ::chdir(launch.directory) != 0) {
    send(report_fd, {Report::NotStarted, errno});
    ::_exit(127);
  }
  if (term_ignored) ::signal(SIGTERM, SIG_IGN);
  if (::dup2(output_fd >= 0 ? output_fd : STDERR_FILENO, STDOUT_FILENO) < 0) {
    send(report_fd, {Report::NotStarted, errno});
    ::_exit(127);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, launch.argv, environ);
  send(report_fd, {Report::NotStarted, errno});
  ::_exit(127);
}

// The decimal number at the start of `text`.
pid_t parse_pid(const char* text) {
  pid_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

// Whether /proc/<name>/stat names `parent` as the parent of process `name`.
bool is_child_of(const char* name, pid_t parent) {
  const std::size_t length = std::strlen(name);
  if (length > 20) return false;  // no process number is that long
  char path[64] = "/proc/";
  std::memcpy(path + 6, name, length);
  std::memcpy(path + 6 + length, "/stat", sizeof "/stat");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return false;
  text[size] = '\0';
  // "pid (command) state ppid ...": the command may hold anything, so the fields after it are
  // found from its last parenthesis.
  const char* after = std::strrchr(text, ')');
  if (after == nullptr || after[1] != ' ' || after[2] == '\0' || after[3] != ' ') return false;
  return parse_pid(after + 4) == parent;
}

// Sends SIGKILL to every child of this process. False when none could be found.
bool kill_children() {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  const pid_t self = ::getpid();
  bool found = false;
  alignas(dirent64) char buffer[4096];
  for (ssize_t size; (size = ::getdents64(proc, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || !is_child_of(entry->d_name, self)) continue;
      ::kill(parse_pid(entry->d_name), SIGKILL);
      found = true;
    }
  }
  ::close(proc);
  return found;
}

// Kills and reaps every process left to the supervisor: each one killed makes its own children
// the supervisor's, until none is left. A program that leaves nothing costs one waitpid.
void end_descendants() {
  for (;;) {
    pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 || !kill_children()) return;  // nothing left, or nothing that can be found
    ::waitpid(-1, nullptr, 0);
  }
}

// Waits for the program; a signal of `waited` other than SIGCHLD (the build ending it, or dying)
// ends it instead: SIGTERM, a second to finish, then SIGKILL. Returns its wait status.
int wait_for_program(pid_t program, const sigset_t& waited) {
  int status = 0;
  for (;;) {
    if (::waitpid(program, &status, WNOHANG) == program) return status;
    const int signal = ::sigwaitinfo(&waited, nullptr);
    if (signal < 0 || signal == SIGCHLD) continue;
    ::kill(program, SIGTERM);
    for (int waited_ms = 0; waited_ms < 1000; waited_ms += 10) {
      if (::waitpid(program, &status, WNOHANG) == program) return status;
      timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::kill(program, SIGKILL);
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
}

// The supervisor: a subreaper, so that every process the program leaves orphaned becomes its
// child rather than init's; told by SIGTERM when the build dies. It waits on signals alone (all of
// them blocked), so the handlers the build installed never run here.
[[noreturn]] void supervise(const Launch& launch, pid_t build) {
  const int report_fd = launch.report_fd;
  sigset_t waited = cleanup_signals();
  ::sigaddset(&waited, SIGCHLD);
  ::sigaddset(&waited, SIGTERM);
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  bool term_ignored = false;
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    struct sigaction current {};
    if (::sigismember(&waited, signal) != 1 || ::sigaction(signal, nullptr, &current) != 0) continue;
    if (signal == SIGTERM) term_ignored = current.sa_handler == SIG_IGN;
    // A signal ignored since the build started stays ignored (it is never waited for); SIGTERM
    // must arrive, for it tells that the build died.
    if (current.sa_handler != SIG_IGN || signal == SIGTERM) ::signal(signal, SIG_DFL);
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != build) {
    ::_exit(127);
  }
  const pid_t child = ::fork();
  if (child == 0) exec_program(launch, term_ignored);
  if (child < 0) {
    send(report_fd, {Report::NotStarted, errno});
    ::_exit(127);
  }
  const int status = wait_for_program(child, waited);
  end_descendants();
  // The build died: nobody else is left to remove its work directory.
  if (launch.cleanup != nullptr && ::getppid() != build) remove_tree_at(AT_FDCWD, launch.cleanup);
  send(report_fd, {Report::Ended, status});
  ::_exit(0);
}

// Starts the supervisor and returns its process ID.
//
// The supervisor and the program stay in this process's group. A program in a group of its own
// is a background job of the terminal: with `stty tostop` its first write to the terminal stopped
// it, and the build waited for ever. In the build's group it is in the foreground exactly when the
// build is, and Ctrl-Z and `fg` stop and continue the two together. This is safe with the signal
// handling: a signal from the terminal (Ctrl-C, Ctrl-\) reaches the build, the supervisor and the
// program at once; the program may die of it at once, the supervisor waits for signals and never
// dies of them, and the build's handler has the supervisor end what is left and waits for it
// before it removes anything. Nothing needs the program's group to end it: the supervisor adopts
// and kills whatever the program started, whichever group or session it went to.
std::expected<pid_t, IoError> start_supervisor(const Launch& launch) {
  const pid_t build = ::getpid();
  // Blocked from before the fork, so that no handler of the build ever runs in the supervisor.
  sigset_t blocked = cleanup_signals();
  ::sigaddset(&blocked, SIGCHLD);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
  const pid_t supervisor = ::fork();
  if (supervisor == 0) supervise(launch, build);
  const int fork_error = errno;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (supervisor < 0) return std::unexpected(IoError::from_errno(fork_error));
  return supervisor;
}

// Reads the reports until the supervisor and the program have closed the pipe: the supervisor
// when it ends, the program when it execs (the pipe is close-on-exec).
std::optional<Report> read_reports(int reader) {
  std::optional<Report> last;
  Report report{};
  for (;;) {
    ssize_t got = ::read(reader, &report, sizeof report);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof report)) return last;
    // A failure to start is what the build is told, whatever status follows it.
    if (!last || last->kind != Report::NotStarted) last = report;
  }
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

  // A relative program path names a file from this process's working directory, not the one the
  // program is to run in.
  std::error_code unresolved;
  std::string program =
      (command.working_directory ? std::filesystem::absolute(command.program, unresolved) : command.program).string();
  if (unresolved) return std::unexpected(IoError{unresolved}.at(command.program.native()));
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(program.data());
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno());
  UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);
  const std::string directory = command.working_directory.value_or("").string();
  const std::string cleanup = command.orphan_cleanup.value_or("").string();
  auto supervisor = start_supervisor({program.c_str(), argv.data(), output_fd, writer.get(),
                                      command.working_directory ? directory.c_str() : nullptr,
                                      command.orphan_cleanup ? cleanup.c_str() : nullptr});
  if (!supervisor) return std::unexpected(supervisor.error().at(command.program.native()));
  writer.close();
  SignalSupervisor running(*supervisor);
  std::optional<Report> report_read = read_reports(reader.get());
  int supervisor_status = 0;
  while (::waitpid(*supervisor, &supervisor_status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  if (report_read && report_read->kind == Report::NotStarted) {
    return std::unexpected(IoError::from_errno(report_read->value).at(command.program.native()));
  }
  // Without a report the supervisor itself was killed, and the program with it.
  const int status = report_read ? report_read->value : supervisor_status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(tool_failure_text(name, status)));
}

}  // namespace brelvane
