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

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

struct Slot {
  // 0 free; otherwise 1 + the Kind. Set last when a slot is filled, cleared first when dropped.
  std::atomic<int> state{0};
  int directory = AT_FDCWD;
  char name[PATH_MAX] = {};
};

std::array<Slot, 16> slots;
std::atomic<pid_t> child_group{0};
std::atomic<bool> installed{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

void pause_briefly() {
  timespec ten_milliseconds{0, 10'000'000};
  ::nanosleep(&ten_milliseconds, nullptr);
}

// The program gets a second to end on its own (SIGTERM lets it remove its own temporaries), then
// its group is killed; its leader is reaped either way, so that nothing it writes lands after the
// cleanup.
void end_group(pid_t group) {
  ::kill(-group, SIGTERM);
  for (int waited = 0; waited < 100; ++waited) {
    if (::waitpid(group, nullptr, WNOHANG) != 0) return;
    pause_briefly();
  }
  ::kill(-group, SIGKILL);
  while (::waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void on_signal(int signal) {
  const int saved_errno = errno;
  if (pid_t group = child_group.load(); group > 0) end_group(group);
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

void install_signal_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  // One cleanup at a time: the other signals wait while it runs.
  for (int signal : handled_signals) ::sigaddset(&action.sa_mask, signal);
  for (int signal : handled_signals) {
    // A signal ignored when the process started stays ignored, as `nohup` and a shell's
    // background jobs expect.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  installed = true;
}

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

SignalChildGroup::SignalChildGroup(pid_t group) { child_group.store(group); }

SignalChildGroup::~SignalChildGroup() { child_group.store(0); }

}  // namespace brelvane
