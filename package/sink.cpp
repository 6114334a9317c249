/*
 * Delivers a sequence of byte buffers in order, either to a descriptor through repeated writev
 * calls or to the end of a vector in memory.
 */
#include "package/sink.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace brelvane {

std::expected<void, std::error_code> FdSink::write(std::span<const std::span<const std::byte>> buffers) {
  // One writev per IOV_MAX buffers; a short write resumes where the kernel stopped.
  std::vector<iovec> pending;
  pending.reserve(buffers.size());
  for (auto buffer : buffers) {
    // Empty buffers are dropped, since a request made only of them would return 0 and be taken for
    // an error below. The cast is needed because iovec has no const form; writev only reads.
    if (!buffer.empty()) pending.push_back({const_cast<std::byte*>(buffer.data()), buffer.size()});
  }
  std::size_t first = 0;
  while (first < pending.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pending.size() - first, IOV_MAX));
    const ssize_t written = writev_(fd_, pending.data() + first, count);
    if (written < 0) {
      // An interrupted call wrote nothing, so the same request is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Nothing written for a non-empty request would repeat forever.
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // With lengths 4 and 6 and 7 bytes written, the first entry is skipped and the second is
    // advanced by 3, leaving 3.
    auto remaining = static_cast<std::size_t>(written);
    while (first < pending.size() && remaining >= pending[first].iov_len) remaining -= pending[first++].iov_len;
    if (remaining != 0) {
      pending[first].iov_base = static_cast<std::byte*>(pending[first].iov_base) + remaining;
      pending[first].iov_len -= remaining;
    }
  }
  return {};
}

std::expected<void, std::error_code> VectorSink::write(std::span<const std::span<const std::byte>> buffers) {
  std::size_t total = bytes_.size();
  for (auto buffer : buffers) total += buffer.size();
  bytes_.reserve(total);
  for (auto buffer : buffers) bytes_.insert(bytes_.end(), buffer.begin(), buffer.end());
  return {};
}

}  // namespace brelvane
