#include "toolchain/kernel_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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

// A source over the limit; the size of one that can be read only once is not known.
std::string too_large(const std::filesystem::path& path, std::optional<off_t> size) {
  if (!size)
    return fmt::format("kernel source {} is more than the limit of {} bytes", path.string(), kernel_source_limit);
  return fmt::format("kernel source {} is {} bytes, more than the limit of {} bytes", path.string(), *size,
                     kernel_source_limit);
}

}  // namespace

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
    source.regular_ = true;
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

// The name of the private copy. A regular file keeps its own. Anything else has a fixed name, so
// that what the compiler records of its input does not depend on which build came first; the
// extension picks the compiler's language and is kept whole, and the fixed part gives way when both
// would not fit in one name (an extension is at most one byte shorter than the name it ends).
std::string KernelSource::copy_name() const {
  if (regular_) return path_.filename().string();
  const std::string extension = path_.extension().string();
  std::string name = "kernel-source";
  name.resize(std::min(name.size(), NAME_MAX - std::min<std::size_t>(extension.size(), NAME_MAX - 1)));
  return name + extension;
}

std::expected<std::filesystem::path, ElfError> KernelSource::compiler_path(WorkDirectory& work) {
  if (private_copy_) return *private_copy_;
  auto directory = work.path();
  if (!directory) return std::unexpected(directory.error());
  // A directory of its own, so that no name of a source can meet another file of the build's.
  const std::filesystem::path sources = *directory / "source";
  if (::mkdir(sources.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno().at(sources.native()));
  }
  std::filesystem::path copy = sources / copy_name();
  UniqueFd file(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(IoError::from_errno().at(copy.native()));
  private_copy_ = copy;
  if (auto written = write_descriptor(file.get(), bytes_); !written) {
    return std::unexpected(written.error().at(copy.native()));
  }
  if (auto closed = file.close()) return std::unexpected(closed->at(copy.native()));
  return copy;
}

KernelSource::KernelSource(KernelSource&& other) noexcept
    : path_(std::move(other.path_)),
      bytes_(std::move(other.bytes_)),
      regular_(other.regular_),
      private_copy_(std::exchange(other.private_copy_, std::nullopt)) {}

KernelSource::~KernelSource() {
  if (private_copy_) ::unlink(private_copy_->c_str());
}

}  // namespace brelvane
