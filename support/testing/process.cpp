/*
 * Runs child programs for tests and prepares the files they work on. A run spawns the child with
 * both output streams on pipes, drains the two pipes together until both are finished, and only
 * then reaps the child and decodes how it ended. The remaining helpers make temporary directories,
 * staged copies and runtime variants on disk. A child that cannot be started or a file that cannot
 * be opened surfaces as an exception, whereas the removal of a temporary directory ignores errors.
 */
#include "support/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brelvane::testing {

namespace {

// Keyed by name, so an option replaces the inherited value instead of adding a second entry for
// the same variable.
std::vector<std::string> merged_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Only the first '=' separates: "A=b=c" is the variable A with the value "b=c".
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, where a stray
  // write end would delay end of file. The dup2 copies on 1 and 2 do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::string cwd = options.working_directory ? options.working_directory->string() : std::string();
  if (options.working_directory) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = merged_environment(options);
  // These pointers refer into env_strings, which must stay unchanged until the spawn.
  std::vector<char*> env;
  for (auto& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  // PATH is not searched, and the directory change precedes the exec, so a relative argv[0] is
  // resolved against the chosen working directory.
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the reads below would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
  }

  // The child is not yet reaped, so pid still names it. Nothing drains the pipes until the
  // callback returns, so it must not wait for a child that may fill one.
  if (options.on_start) options.on_start(pid);
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  // Polling both pipes keeps the child from blocking on a full one while the other is being read.
  // A descendant that inherited the output keeps the loop running after the child itself has
  // ended.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // An exit with code 3 gives status 3 and signal 0; death by SIGTERM gives status -1 and signal
  // 15.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away the owner's access to the directory, which removal needs. The
  // error_code overloads keep filesystem errors from being thrown out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

StagedCommand stage_for_another_user(const std::filesystem::path& directory, const std::filesystem::path& command,
                                     const std::filesystem::path& sdk, const std::filesystem::path& runtime) {
  namespace fs = std::filesystem;
  constexpr fs::perms readable =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  constexpr fs::perms runnable = readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // Opens up each folder from the file's parent up to and including `directory`, with modes set
  // explicitly because the umask limits those of new folders. For /t/sdk/bin/popc staged in /t,
  // that is /t/sdk/bin, /t/sdk and /t. `to` must lie below `directory`, or the walk never meets
  // its end.
  auto place = [&](const fs::path& from, const fs::path& to, fs::perms mode) {
    for (fs::path folder = to.parent_path(); folder != directory.parent_path(); folder = folder.parent_path()) {
      fs::create_directories(folder);
      fs::permissions(folder, runnable);
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
  };
  StagedCommand staged{directory / "bin" / command.filename(), directory / "sdk"};
  place(command, staged.command, runnable);
  place(runtime, directory / "share" / "brelvane" / "static_runtime.S", readable);
  for (const char* tool : {"popc", "pop-objdump"}) place(sdk / "bin" / tool, staged.sdk / "bin" / tool, runnable);
  return staged;
}

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::filesystem::path> cache_entries(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> entries;
  for (const auto& item : std::filesystem::directory_iterator(root)) {
    const std::string name = item.path().filename().string();
    if (name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos) {
      entries.push_back(item.path());
    }
  }
  // Directory iteration has no specified order; sorting lets two listings be compared directly.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::filesystem::path write_runtime_variant(const std::filesystem::path& runtime,
                                            const std::filesystem::path& directory, int variant) {
  std::string text = read_file(runtime);
  const std::string store = "        setzi   $m2, 1\n";
  std::string more;
  for (int i = 0; i < variant; ++i) more += store;
  // Variant 0 leaves the text as it was, and variant 2 yields three stores in a row. The runtime
  // must contain the exact line, spaces included, since replace throws std::out_of_range when find
  // returns npos.
  text.replace(text.find(store), store.size(), store + more);
  const std::filesystem::path path = directory / ("runtime-" + std::to_string(variant) + ".S");
  write_file(path, text);
  return path;
}

}  // namespace brelvane::testing
