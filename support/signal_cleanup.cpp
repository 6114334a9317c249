#include "support/signal_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace brelvane {

namespace {

// The signals whose default action ends the process and that come from outside it; the real-time
// signals are added at run time (SIGRTMIN is not a constant).
constexpr int terminating_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,   SIGUSR1, SIGUSR2,
                                       SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR};

struct Slot {
  // 0 free; otherwise 1 + the Kind. Set last when a slot is filled, cleared first when dropped.
  std::atomic<int> state{0};
  int directory = AT_FDCWD;
  char name[PATH_MAX] = {};
};

std::array<Slot, 16> slots;
std::atomic<pid_t> supervisor{0};
std::atomic<bool> installed{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

void pause_briefly() {
  timespec ten_milliseconds{0, 10'000'000};
  ::nanosleep(&ten_milliseconds, nullptr);
}

// The supervisor gives the program a second to end on its own (SIGTERM lets it remove its own
// temporaries), then kills it and whatever it started; it is reaped either way, so that nothing
// they write lands after the cleanup. A supervisor that does not end within three seconds is
// killed, and its program with it (the program dies with its supervisor).
void end_supervised(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int waited = 0; waited < 300; ++waited) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    pause_briefly();
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void on_signal(int signal) {
  const int saved_errno = errno;
  if (pid_t pid = supervisor.load(); pid > 0) end_supervised(pid);
  for (Slot& slot : slots) {
    int state = slot.state.load();
    if (state == 1 + static_cast<int>(SignalCleanup::Kind::File)) ::unlinkat(slot.directory, slot.name, 0);
    if (state == 1 + static_cast<int>(SignalCleanup::Kind::Tree)) remove_tree_at(slot.directory, slot.name);
  }
  // Ends the process with the signal itself, which is what its parent and a shell expect.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  sigset_t unblocked;
  ::sigemptyset(&unblocked);
  ::sigaddset(&unblocked, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signal);
  errno = saved_errno;
  ::_exit(128 + signal);
}

bool remove_entries(int directory, int depth) {
  alignas(dirent64) char buffer[2048];
  bool complete = true;
  for (;;) {
    ssize_t size = ::getdents64(directory, buffer, sizeof buffer);
    if (size <= 0) return complete && size == 0;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (::unlinkat(directory, name, 0) == 0) continue;
      if (errno != EISDIR || depth == 0) {
        complete = false;
        continue;
      }
      int inner = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) {
        complete = false;
        continue;
      }
      complete = remove_entries(inner, depth - 1) && complete;
      ::close(inner);
      complete = ::unlinkat(directory, name, AT_REMOVEDIR) == 0 && complete;
    }
  }
}

}  // namespace

sigset_t cleanup_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : terminating_signals) ::sigaddset(&set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) ::sigaddset(&set, signal);
  return set;
}

void install_signal_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  // One cleanup at a time: the other signals wait while it runs.
  action.sa_mask = cleanup_signals();
  // A signal ignored when the process started stays ignored, as `nohup` and a shell's background
  // jobs expect. Each handler is set and the previous action read back in one call, and an ignored
  // signal's action then restored: the signals are held meanwhile, and one that arrives then is
  // discarded when its action is set back to ignore, as if the handler had never been set.
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &action.sa_mask, &previous_mask);
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (::sigismember(&action.sa_mask, signal) != 1) continue;
    struct sigaction previous {};
    if (::sigaction(signal, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      ::sigaction(signal, &previous, nullptr);
    }
  }
  installed = true;
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

DeferredSignals::DeferredSignals() {
  const sigset_t handled = cleanup_signals();
  ::pthread_sigmask(SIG_BLOCK, &handled, &previous_);
}

DeferredSignals::~DeferredSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool remove_tree_at(int directory, const char* name) {
  int opened = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return errno == ENOENT;
  constexpr int max_depth = 8;
  bool complete = remove_entries(opened, max_depth);
  ::close(opened);
  return ::unlinkat(directory, name, AT_REMOVEDIR) == 0 && complete;
}

SignalCleanup::SignalCleanup(int directory, std::string_view name, Kind kind) {
  if (!installed || name.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    if (slot.state.load() != 0) continue;
    slot.directory = directory;
    std::memcpy(slot.name, name.data(), name.size());
    slot.name[name.size()] = '\0';
    slot.state.store(1 + static_cast<int>(kind));
    slot_ = static_cast<int>(i);
    return;
  }
}

SignalCleanup::SignalCleanup(SignalCleanup&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

SignalCleanup& SignalCleanup::operator=(SignalCleanup&& other) noexcept {
  if (this != &other) {
    if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].state.store(0);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

SignalCleanup::~SignalCleanup() {
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].state.store(0);
}

SignalSupervisor::SignalSupervisor(pid_t pid) { supervisor.store(pid); }

SignalSupervisor::~SignalSupervisor() { supervisor.store(0); }

}  // namespace brelvane
