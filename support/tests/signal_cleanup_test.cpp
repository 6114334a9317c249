#include "support/signal_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// In a child: registers a file, a tree and one registration dropped again, then takes `signal`.
[[noreturn]] void registered_then_signalled(const fs::path& dir, int signal) {
  install_signal_cleanup();
  SignalCleanup file(AT_FDCWD, (dir / "file").string(), SignalCleanup::Kind::File);
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  SignalCleanup tree(at, "tree", SignalCleanup::Kind::Tree);
  { SignalCleanup dropped(AT_FDCWD, (dir / "kept").string(), SignalCleanup::Kind::File); }
  ::kill(::getpid(), signal);
  ::_exit(0);  // not reached: the handler ends the process with the signal
}

TEST(SignalCleanup, SignalRemovesWhatIsRegisteredAndEndsTheProcessWithTheSignal) {
  // Every signal whose default action ends the process and that comes from outside it.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ, SIGXCPU, SIGVTALRM,
                     SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(signal);
    testing::TempDir dir;
    touch(dir.path() / "file");
    touch(dir.path() / "kept");
    fs::create_directories(dir.path() / "tree" / "inner" / "deeper");
    touch(dir.path() / "tree" / "a");
    touch(dir.path() / "tree" / "inner" / "deeper" / "b");
    // A link inside the tree is removed, never followed.
    fs::create_directory(dir.path() / "outside");
    touch(dir.path() / "outside" / "precious");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "tree" / "link");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) registered_then_signalled(dir.path(), signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_FALSE(fs::exists(dir.path() / "file"));
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    EXPECT_TRUE(fs::exists(dir.path() / "kept"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "precious"));
  }
}

TEST(SignalCleanup, SignalsOfTheProcessOwnFaultsAreLeftAsTheyWere) {
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    SCOPED_TRACE(signal);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // As they were before: the default, or a sanitizer's handler.
      struct sigaction before {};
      ::sigaction(signal, nullptr, &before);
      install_signal_cleanup();
      struct sigaction after {};
      ::sigaction(signal, nullptr, &after);
      ::_exit(after.sa_handler == before.sa_handler ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(SignalCleanup, SignalIgnoredAtStartStaysIgnored) {
  // As under nohup: the hangup neither ends the build nor removes anything.
  testing::TempDir dir;
  touch(dir.path() / "file");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    install_signal_cleanup();
    SignalCleanup file(AT_FDCWD, (dir.path() / "file").string(), SignalCleanup::Kind::File);
    ::kill(::getpid(), SIGHUP);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(fs::exists(dir.path() / "file"));
}

}  // namespace
}  // namespace brelvane
