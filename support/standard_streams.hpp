#pragma once
// The standard descriptors 0, 1 and 2, made valid before the program opens any file, and what
// the program writes to standard output, written for sure. A process started with one
// of them closed (by cron, a service manager, `2>&-`) would otherwise get its first file as that
// descriptor, and write its messages or its summary into that file.

#include <expected>
#include <optional>
#include <string_view>

#include "support/failure.hpp"
#include "support/io_error.hpp"

namespace brelvane {

struct StandardStreams {
  bool input_closed = false;
  bool output_closed = false;
  bool error_closed = false;
};

// Opens /dev/null on each standard descriptor that is closed, and tells which were. Call first
// thing in main. Fails when /dev/null cannot be opened (no descriptor left, no /dev/null): the
// descriptor would stay free for the next file opened. The report may not be seen then; the
// status says it.
std::expected<StandardStreams, Failure> open_standard_streams();

// Writes all of `text` to standard output, resuming short and interrupted writes; a failed write
// (a full disk, a closed descriptor) is the error, not something lost at exit.
std::expected<void, IoError> write_standard_output(std::string_view text);

}  // namespace brelvane
