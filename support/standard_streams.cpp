#include "support/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brelvane {

namespace {

// Reopens `fd` on /dev/null when it is closed; the lowest free descriptor is the one taken, and
// the lower ones are open by then. True when it was closed.
std::expected<bool, IoError> reopen_if_closed(int fd, int mode) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int opened = ::open("/dev/null", mode);
  if (opened < 0) return std::unexpected(IoError::from_errno().at("/dev/null"));
  if (opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
  return true;
}

}  // namespace

std::expected<StandardStreams, Failure> open_standard_streams() {
  constexpr struct {
    int fd;
    int mode;
    const char* name;
    bool StandardStreams::*closed;
  } streams[] = {
      {STDIN_FILENO, O_RDONLY, "input", &StandardStreams::input_closed},
      // For reading only: what the program writes there still fails, as closing it meant.
      {STDOUT_FILENO, O_RDONLY, "output", &StandardStreams::output_closed},
      {STDERR_FILENO, O_WRONLY, "error", &StandardStreams::error_closed},
  };
  StandardStreams result;
  for (const auto& stream : streams) {
    auto closed = reopen_if_closed(stream.fd, stream.mode);
    if (!closed) {
      return std::unexpected(with_context(std::string("open /dev/null as the closed standard ") + stream.name,
                                          failure_of(closed.error())));
    }
    result.*stream.closed = *closed;
  }
  return result;
}

std::expected<void, IoError> write_standard_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brelvane
