#pragma once
// The one routine through which the toolchain starts an external program: an argument vector
// (never a shell), this process's environment, working directory, standard input and standard
// error, and standard output either redirected into a file or sent to standard error (this
// process's standard output is the summary line alone). It waits for the end.
//
// Nothing the program starts outlives it. A supervisor, forked from this process, starts the
// program and adopts every process that the program leaves orphaned (a background job, a daemon
// that detached itself with setsid); once the program has ended, the supervisor kills whatever of
// them still runs, then reports the program's status. When this process dies, however it dies,
// the supervisor ends the program and everything it started in the same way, and a build that
// a signal interrupts has it do so before removing its temporaries (support/signal_cleanup.hpp);
// when the build died without removing them, the supervisor removes the work directory it names.
// No descriptor of this process reaches the program except its standard streams: a cache
// entry's lock belongs to the build alone, so nothing a compiler leaves behind can hold it.
//
// The supervisor and the program stay in this process's group, and so in the terminal's
// foreground while the build is: see `start_supervised` for why.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf/error.hpp"

namespace brelvane {

struct Command {
  std::filesystem::path program;       // run as given: no search of PATH
  std::vector<std::string> arguments;  // after the program name, which becomes argv[0]
  // Created (or truncated) just before the program starts; the program's standard output.
  std::optional<std::filesystem::path> standard_output;
  // An open descriptor, borrowed, that becomes the program's standard output instead.
  int standard_output_fd = -1;
  // Where the program runs, when not in this process's working directory.
  std::optional<std::filesystem::path> working_directory = std::nullopt;
  // A directory of the build's that the supervisor removes, with everything in it, when the build
  // dies while the program runs: a build killed by SIGKILL removes nothing itself, but its
  // supervisor outlives it for as long as it takes to end the program.
  std::optional<std::filesystem::path> orphan_cleanup = std::nullopt;
};

// Success only when the program exited normally with status 0. A program that cannot be started
// is `Io` with the system's message; one that failed is `Tool` with "{name} exited with {status}".
std::expected<void, ElfError> run(const Command& command, std::string_view name);

// The rendering of a wait status: "exit status: 3", "signal: 9 (SIGKILL)", and " (core dumped)"
// appended when a core was written.
std::string describe_wait_status(int status);

}  // namespace brelvane
