#pragma once
// The one routine through which the toolchain starts an external program: an argument vector
// (never a shell), this process's environment, working directory, standard input and standard
// error, and standard output either redirected into a file or sent to standard error (this
// process's standard output is the summary line alone). It waits for the end. The program leads
// a process group of its own, which an interrupted build ends (support/signal_cleanup.hpp), and
// it is killed when this process dies.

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
  // A descriptor the program inherits, so that a lock held through it lasts until the program
  // ends, even when this process is killed first.
  int inherited_fd = -1;
};

// Success only when the program exited normally with status 0. A program that cannot be started
// is `Io` with the system's message; one that failed is `Tool` with "{name} exited with {status}".
std::expected<void, ElfError> run(const Command& command, std::string_view name);

// The rendering of a wait status: "exit status: 3", "signal: 9 (SIGKILL)", and " (core dumped)"
// appended when a core was written.
std::string describe_wait_status(int status);

}  // namespace brelvane
