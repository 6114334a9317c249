#pragma once
// What a build leaves behind when a signal ends it: nothing. Every temporary file or directory
// the build makes is registered here while it exists, and so is the supervisor of the external
// program it is waiting for (toolchain/process.hpp). On any signal whose default action ends the
// process (INT, TERM, HUP, QUIT, PIPE, XFSZ, ALRM, USR1, the real-time signals, ...) the handler
// has the supervisor end that program and everything it started, removes what is registered, and
// ends the process with the same signal, so that its parent sees it killed by that signal (a
// shell reports 128 + the signal's number).
//
// The signals that the process's own faults raise (SEGV, BUS, ILL, FPE, ABRT, TRAP, SYS) keep
// their default action: after a fault the registrations may be what is broken, and a core dump
// and the sanitizers' reports need the fault as it happened.
//
// The handler runs only async-signal-safe calls over fixed storage: registering copies the name
// into a slot, and a slot is published by one atomic store after it is filled.

#include <signal.h>
#include <sys/types.h>

#include <string_view>

namespace brelvane {

// Installs the handler for every signal of `cleanup_signals`. Until it is installed, registering
// has no effect on signals (the default action ends the process and removes nothing).
void install_signal_cleanup();

// The signals the handler takes: those whose default action ends the process, less the faults.
sigset_t cleanup_signals();

// One registered temporary, removed on a signal while the registration lives. Dropping the
// registration removes nothing: the owner removes or publishes the file in the normal way.
class SignalCleanup {
 public:
  enum class Kind { File, Tree };

  SignalCleanup() = default;
  // `name` relative to the open directory `directory` (AT_FDCWD for a path), which must stay open
  // while registered. A Tree is a directory removed with everything in it. A name too long for a
  // slot, or no free slot, registers nothing.
  SignalCleanup(int directory, std::string_view name, Kind kind);
  SignalCleanup(SignalCleanup&& other) noexcept;
  SignalCleanup& operator=(SignalCleanup&& other) noexcept;
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
  ~SignalCleanup();

 private:
  int slot_ = -1;
};

// The supervisor of the external program running while this lives. The handler sends it SIGTERM,
// upon which it ends the program (SIGTERM, then SIGKILL after a second) and everything the program
// started, and waits for it before removing anything.
class SignalSupervisor {
 public:
  explicit SignalSupervisor(pid_t supervisor);
  SignalSupervisor(const SignalSupervisor&) = delete;
  SignalSupervisor& operator=(const SignalSupervisor&) = delete;
  ~SignalSupervisor();
};

// Holds back the handled signals while it lives, for steps that must not be cut in two (publishing
// outputs that belong together, creating a temporary and registering it); a signal that arrived
// meanwhile is handled after.
class DeferredSignals {
 public:
  DeferredSignals();
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;
  ~DeferredSignals();

 private:
  sigset_t previous_{};
};

// Removes the directory `name` in `directory` and everything in it, without following links.
// Async-signal-safe; the normal way out uses it too. False when something could not be removed.
bool remove_tree_at(int directory, const char* name);

}  // namespace brelvane
