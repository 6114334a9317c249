#pragma once
// A kernel source read exactly once. The cache key is computed from these bytes, so the compiler
// must see the same bytes: it compiles a private copy of them, written into the build's work
// directory, never the file itself, which an editor may rewrite while the compiler runs (and on a
// file system with one-second times, no size or time would tell). The copy of a regular file
// bears the file's own name, so that the compiler's diagnostics name the file the user knows; one
// that can be read only once (a pipe, /dev/stdin, a process substitution) has a fixed name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "elf/error.hpp"
#include "support/work_directory.hpp"

namespace brelvane {

// The largest kernel source accepted. Kernel sources are text of some kilobytes; this only keeps
// a wrong path (a disk image, an endless stream) from exhausting memory.
inline constexpr std::uint64_t kernel_source_limit = std::uint64_t{256} << 20;

class KernelSource {
 public:
  // Reads `path` once. A directory, a device, or more than `kernel_source_limit` bytes is refused
  // with a text that names the path.
  static std::expected<KernelSource, ElfError> read(const std::filesystem::path& path);

  const std::vector<std::byte>& bytes() const { return bytes_; }

  // The path the compiler reads: a private copy of the bytes, written on the first call into
  // "source/" in the build's work directory and removed when the KernelSource is destroyed (and
  // with the directory, however the build ends). A cache hit never calls it: the copy costs a
  // compilation only.
  std::expected<std::filesystem::path, ElfError> compiler_path(WorkDirectory& work);

  KernelSource(KernelSource&& other) noexcept;
  KernelSource& operator=(KernelSource&&) = delete;
  KernelSource(const KernelSource&) = delete;
  KernelSource& operator=(const KernelSource&) = delete;
  ~KernelSource();

 private:
  KernelSource() = default;
  std::string copy_name() const;

  std::filesystem::path path_;
  std::vector<std::byte> bytes_;
  bool regular_ = false;
  std::optional<std::filesystem::path> private_copy_;
};

}  // namespace brelvane
