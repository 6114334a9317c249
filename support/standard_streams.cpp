#include "support/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brelvane {

namespace {

// Reopens `fd` on /dev/null when it is closed; the lowest free descriptor is the one taken, and
// the lower ones are open by then. True when it was closed.
bool reopen_if_closed(int fd, int mode) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  int opened = ::open("/dev/null", mode);
  if (opened >= 0 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
  return true;
}

}  // namespace

StandardStreams open_standard_streams() {
  StandardStreams streams;
  streams.input_closed = reopen_if_closed(STDIN_FILENO, O_RDONLY);
  streams.output_closed = reopen_if_closed(STDOUT_FILENO, O_WRONLY);
  streams.error_closed = reopen_if_closed(STDERR_FILENO, O_WRONLY);
  return streams;
}

}  // namespace brelvane
