// Output files where the system's random source fails: the temporaries still get distinct names.

#include "support/output_file.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

// Makes getrandom fail with ENOSYS in this process from now on, as on a kernel without it.
bool forbid_getrandom() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(OutputFile, OutputsToOneNameGetDistinctTemporariesWithoutARandomSource) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "app.ipuexe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!forbid_getrandom()) ::_exit(2);
    char byte = 0;
    if (::getrandom(&byte, 1, 0) != -1 || errno != ENOSYS) ::_exit(2);
    // Three builds' worth of the same output, named within one second: each needs a name of its own.
    std::vector<OutputFile> files;
    for (int i = 0; i < 3; ++i) {
      auto file = OutputFile::open(path);
      if (!file || file->close()) ::_exit(1);
      files.push_back(std::move(*file));
    }
    for (OutputFile& file : files) {
      if (file.name()) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot make getrandom fail here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brelvane
