#pragma once
// A kernel source read exactly once. The cache key is computed from these bytes, so the compiler
// must see the same bytes: a regular file is compiled from its own path and checked unchanged
// after the compiler ran; anything that can be read only once (a pipe, /dev/stdin, a process
// substitution) is compiled from a private copy of the bytes that were read.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "elf/error.hpp"
#include "support/work_directory.hpp"

namespace brelvane {

// The largest kernel source accepted. Kernel sources are text of some kilobytes; this only keeps
// a wrong path (a disk image, an endless stream) from exhausting memory.
inline constexpr std::uint64_t kernel_source_limit = std::uint64_t{256} << 20;

// What tells that a file was replaced or written: any change of these after the file was read.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& info);
  bool operator==(const FileIdentity& other) const;
};

class KernelSource {
 public:
  // Reads `path` once. A directory, a device, or more than `kernel_source_limit` bytes is refused
  // with a text that names the path.
  static std::expected<KernelSource, ElfError> read(const std::filesystem::path& path);

  const std::vector<std::byte>& bytes() const { return bytes_; }

  // The path the compiler reads. For a source that is not a regular file this writes a private
  // copy of the bytes into the build's work directory first, removed when the KernelSource is
  // destroyed (and with the directory, however the build ends).
  std::expected<std::filesystem::path, ElfError> compiler_path(WorkDirectory& work);

  // After the compiler ran: fails when the file it read is no longer the one whose bytes were
  // hashed, so that nothing compiled from other bytes is cached under this key.
  std::expected<void, ElfError> check_unchanged() const;

  KernelSource(KernelSource&& other) noexcept;
  KernelSource& operator=(KernelSource&&) = delete;
  KernelSource(const KernelSource&) = delete;
  KernelSource& operator=(const KernelSource&) = delete;
  ~KernelSource();

 private:
  KernelSource() = default;

  std::filesystem::path path_;
  std::vector<std::byte> bytes_;
  // The identity of the file the compiler reads: the source itself, or the private copy.
  std::optional<FileIdentity> identity_;
  std::optional<std::filesystem::path> private_copy_;
};

}  // namespace brelvane
