// The standard descriptors at start: a closed one is taken before any file can take it, or the
// program stops; help and version that cannot be written are failures.

#include "support/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace brelvane {
namespace {

// The status with which `child` ends in a process of its own, so that it may close descriptors
// and lower limits at will.
int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StandardStreams, AClosedOutputIsTakenByNullOnWhichAWriteStillFails) {
  EXPECT_EQ(in_child([] {
              ::close(STDOUT_FILENO);
              auto streams = open_standard_streams();
              if (!streams || !streams->output_closed || streams->input_closed) return 1;
              if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) return 2;
              return ::write(STDOUT_FILENO, "x", 1) == -1 && errno == EBADF ? 0 : 3;
            }),
            0);
}

TEST(StandardStreams, NullThatCannotBeOpenedIsAFailureNotADescriptorLeftFree) {
  // No descriptor may be opened beyond the first: the closed standard output cannot be filled.
  EXPECT_EQ(in_child([] {
              ::close(STDOUT_FILENO);
              const struct rlimit one = {1, 1};
              if (::setrlimit(RLIMIT_NOFILE, &one) != 0) return 1;
              auto streams = open_standard_streams();
              if (streams) return 2;
              return streams.error().message == "open /dev/null as the closed standard output" &&
                             streams.error().causes == std::vector<std::string>{"/dev/null: Too many open files"}
                         ? 0
                         : 3;
            }),
            0);
}

}  // namespace
}  // namespace brelvane
