#pragma once
// Reading a package back: the file read into memory the inspector owns, then the official
// Cap'n Proto reader over those bytes, converted into the application record so that the package
// rules can be checked on it. The record views the segments' bytes where they lie in the file's
// buffer rather than copying them. Whatever the file holds, the result is a record or an error:
// never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "package/application.hpp"
#include "support/arena.hpp"

namespace brelvane {

// A package file's bytes, read into a word-aligned buffer of their own. The file is read, not
// mapped: a writer that truncates or rewrites the file meanwhile can then only make the read fail
// or leave bytes that are read as they are, where a mapping would fault on the vanished pages.
// Anything but a regular file is refused before it is read (a FIFO would block, a device never
// ends), and so is a file whose size changes while it is read.
class PackageFile {
 public:
  static std::expected<PackageFile, IoError> read(const std::filesystem::path& path);
  std::span<const std::byte> bytes() const { return buffer_.bytes().first(size_); }

 private:
  PackageFile(Arena buffer, std::size_t size) : buffer_(std::move(buffer)), size_(size) {}
  Arena buffer_;  // page-aligned, so word-aligned; on huge pages from 2 MiB, as tens of MB are common
  std::size_t size_;
};

// The record a package holds. A message that cannot be read (truncated, bad pointers, limits
// exceeded) is the `Capnp` error with the reader's description; fixed root values other than the
// ones every package carries are `Invalid`. The segments of the record view `bytes`, which must
// outlive it.
std::expected<Application, PackageError> read_package(std::span<const std::byte> bytes);

}  // namespace brelvane
