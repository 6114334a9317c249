#pragma once
// Byte sinks: where a finished package goes. A sink takes several buffers in one call so that a
// message is handed over whole (segment table and segments), never object by object.

#include <sys/uio.h>

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

namespace brelvane {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes the buffers in order, completely, or reports the error that stopped it; what was
  // written before the error stays written.
  virtual std::expected<void, std::error_code> write(std::span<const std::span<const std::byte>> buffers) = 0;
};

// An open POSIX descriptor, borrowed: the sink neither closes nor truncates it. Any number of
// buffers; short and interrupted writes resume where they stopped.
class FdSink final : public ByteSink {
 public:
  // The system call, replaceable so that tests can make it accept less than it is given.
  using Writev = ssize_t (*)(int, const iovec*, int);
  explicit FdSink(int fd, Writev writev = ::writev) : fd_(fd), writev_(writev) {}
  std::expected<void, std::error_code> write(std::span<const std::span<const std::byte>> buffers) override;

 private:
  int fd_;
  Writev writev_;
};

// Collects everything written into one byte vector.
class VectorSink final : public ByteSink {
 public:
  std::expected<void, std::error_code> write(std::span<const std::span<const std::byte>> buffers) override;
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace brelvane
