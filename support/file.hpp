#pragma once
// Files through POSIX descriptors: an owning descriptor and whole-file reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/io_error.hpp"

namespace brelvane {

// Owns a descriptor and closes it on every way out; `close` closes early and reports failure.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  std::optional<IoError> close();

 private:
  int fd_;
};

// Everything `fd` still gives, read into a buffer of `size_hint` bytes grown as needed, stopping
// as soon as more than `limit` bytes have been read (so the result may be one byte longer).
std::expected<std::vector<std::byte>, IoError> read_descriptor(int fd, std::size_t size_hint,
                                                               std::size_t limit = SIZE_MAX - 1);

// Writes all of `bytes` to `fd`, resuming after short and interrupted writes.
std::expected<void, IoError> write_descriptor(int fd, std::span<const std::byte> bytes);

// The whole contents of a file: one read into a buffer of the file's size, and a loop that copes
// with a file that changes meanwhile.
std::expected<std::vector<std::byte>, IoError> read_file_bytes(const std::filesystem::path& path);

}  // namespace brelvane
