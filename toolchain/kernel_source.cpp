#include "toolchain/kernel_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>
#include <string>

#include "support/file.hpp"

namespace brelvane {

namespace {

IoError refused(std::string text) {
  return IoError{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A source over the limit; the size of one that can be read only once is not known.
std::string too_large(const std::filesystem::path& path, std::optional<off_t> size) {
  if (!size)
    return fmt::format("kernel source {} is more than the limit of {} bytes", path.string(), kernel_source_limit);
  return fmt::format("kernel source {} is {} bytes, more than the limit of {} bytes", path.string(), *size,
                     kernel_source_limit);
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

std::expected<KernelSource, ElfError> KernelSource::read(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(IoError::from_errno().at(path.native()));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(IoError::from_errno().at(path.native()));

  KernelSource source;
  source.path_ = path;
  std::size_t expected = 0;
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(refused(fmt::format("kernel source {} is a directory", path.string())));
  } else if (S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) > kernel_source_limit) {
      return std::unexpected(refused(too_large(path, info.st_size)));
    }
    source.identity_ = FileIdentity::of(info);
    expected = static_cast<std::size_t>(info.st_size);
  } else if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) {
    return std::unexpected(refused(fmt::format("kernel source {} is not a regular file or a pipe", path.string())));
  }

  auto bytes = read_descriptor(file.get(), expected, kernel_source_limit);
  if (!bytes) return std::unexpected(bytes.error().at(path.native()));
  if (bytes->size() > kernel_source_limit) return std::unexpected(refused(too_large(path, std::nullopt)));
  source.bytes_ = std::move(*bytes);
  return source;
}

std::expected<std::filesystem::path, ElfError> KernelSource::compiler_path(WorkDirectory& work) {
  if (identity_) return private_copy_.value_or(path_);

  auto directory = work.path();
  if (!directory) return std::unexpected(directory.error());
  // The directory is this build's alone, so the name can be fixed, and what the compiler records
  // of its input does not depend on which build came first. The extension picks the compiler's
  // language and is kept whole; the fixed part gives way when both would not fit in one name (an
  // extension is at most one byte shorter than the name it ends).
  const std::string extension = path_.extension().string();
  std::string name = "kernel-source";
  name.resize(std::min(name.size(), NAME_MAX - std::min<std::size_t>(extension.size(), NAME_MAX - 1)));
  std::filesystem::path copy = *directory / (name + extension);
  UniqueFd file(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(IoError::from_errno().at(copy.native()));
  private_copy_ = copy;

  struct stat info {};
  if (auto written = write_descriptor(file.get(), bytes_); !written)
    return std::unexpected(written.error().at(copy.native()));
  if (::fstat(file.get(), &info) != 0) return std::unexpected(IoError::from_errno().at(copy.native()));
  if (auto closed = file.close()) return std::unexpected(closed->at(copy.native()));
  identity_ = FileIdentity::of(info);
  return copy;
}

std::expected<void, ElfError> KernelSource::check_unchanged() const {
  const std::filesystem::path& read_by_compiler = private_copy_.value_or(path_);
  struct stat info {};
  if (identity_ && ::stat(read_by_compiler.c_str(), &info) == 0 && FileIdentity::of(info) == *identity_) return {};
  return std::unexpected(refused(fmt::format(
      "kernel source {} changed while it was compiled; nothing was cached, run the build again", path_.string())));
}

KernelSource::KernelSource(KernelSource&& other) noexcept
    : path_(std::move(other.path_)),
      bytes_(std::move(other.bytes_)),
      identity_(other.identity_),
      private_copy_(std::exchange(other.private_copy_, std::nullopt)) {}

KernelSource::~KernelSource() {
  if (private_copy_) ::unlink(private_copy_->c_str());
}

}  // namespace brelvane
