#include "toolchain/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/file.hpp"

extern char** environ;

namespace brelvane {

namespace {

class FileActions {
 public:
  FileActions() { error_ = posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
};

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
  FileActions actions;
  if (actions.init_error() != 0) return std::unexpected(IoError::from_errno(actions.init_error()));

  // The output file is opened here rather than in the child, so that a file that cannot be
  // created is told apart from a program that cannot be started. O_CLOEXEC keeps it out of the
  // child except as its standard output.
  const std::optional<std::filesystem::path>& output_path = command.standard_output;
  UniqueFd output(output_path ? ::open(output_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1);
  if (output_path && output.get() < 0) return std::unexpected(IoError::from_errno());
  int output_fd = output_path ? output.get() : command.standard_output_fd;
  if (output_fd >= 0) {
    int error = posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDOUT_FILENO);
    if (error != 0) return std::unexpected(IoError::from_errno(error));
  }

  if (command.inherited_fd >= 0) {
    // A dup2 onto itself clears close-on-exec in the child only.
    int error = posix_spawn_file_actions_adddup2(actions.get(), command.inherited_fd, command.inherited_fd);
    if (error != 0) return std::unexpected(IoError::from_errno(error));
  }

  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(program.data());
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // glibc reports a failed exec (not found, not executable) as posix_spawn's own result.
  pid_t child = 0;
  int spawn_error = posix_spawn(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (spawn_error != 0) return std::unexpected(IoError::from_errno(spawn_error));

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(tool_failure_text(name, status)));
}

}  // namespace brelvane
