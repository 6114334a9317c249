#pragma once
// Reading a package back: the official Cap'n Proto reader over the file's bytes, mapped rather
// than copied, converted into the application record so that the package rules can be checked
// on it. Whatever the file holds, the result is a record or an error: never a crash or a hang.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

#include "package/application.hpp"

namespace brelvane {

// A file mapped read-only; empty files map to an empty span.
class MappedFile {
 public:
  static std::expected<MappedFile, IoError> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

// The record a package holds. A message that cannot be read (truncated, bad pointers, limits
// exceeded) is the `Capnp` error with the reader's description; fixed root values other than the
// ones every package carries are `Invalid`.
std::expected<Application, PackageError> read_package(std::span<const std::byte> bytes);

}  // namespace brelvane
