/*
 * Moves whole byte sequences through POSIX descriptors and turns errno into an IoError right at
 * the failing call. read_file_bytes opens and sizes a file, then leaves the looping to
 * read_descriptor. Its UniqueFd closes the descriptor on each way out.
 */
#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brelvane {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<IoError> UniqueFd::close() {
  // Given up before the call, so that the destructor cannot close the same number again, even
  // after a failure.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return IoError::from_errno();
  return std::nullopt;
}

std::expected<std::vector<std::byte>, IoError> read_descriptor(int fd, std::size_t size_hint, std::size_t limit) {
  // One byte more than expected, so that the end of the file is seen without a second buffer.
  std::vector<std::byte> bytes(std::min(size_hint, limit) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      // With a limit of 100 the buffer stops at 101 bytes: once it is full, done is 101 and the
      // input is known to be too long.
      if (done > limit) break;
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::expected<void, IoError> write_descriptor(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::vector<std::byte>, IoError> read_file_bytes(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(IoError::from_errno());
  struct stat info {};
  // Only a hint: 0 gives a one-byte buffer that doubles as it fills.
  std::size_t expected_size =
      ::fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return read_descriptor(file.get(), expected_size);
}

}  // namespace brelvane
