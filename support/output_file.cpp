#include "support/output_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

namespace brelvane {

namespace {

namespace fs = std::filesystem;

// What `path` leads to once symbolic links are followed, as open(2) would follow them: the path
// of the file itself, and its status where it exists.
struct Destination {
  fs::path path;
  std::optional<struct stat> status;
  // One of this process's own descriptors, named as /dev/stdout, /dev/fd/N or /proc/self/fd/N.
  std::optional<int> descriptor;
};

// The descriptor a link names when it is one of this process's own (its directory is
// /proc/<pid>/fd, which /dev/fd and /proc/self/fd lead to). Such a link reads as "pipe:[N]" or as
// the path the descriptor was opened with, neither of which names the stream itself.
std::optional<int> own_descriptor(const fs::path& link) {
  std::error_code error;
  const fs::path directory = fs::canonical(link.has_parent_path() ? link.parent_path() : fs::path("."), error);
  if (error || directory != fs::path("/proc") / std::to_string(::getpid()) / "fd") return std::nullopt;
  const std::string name = link.filename().string();
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(name);
}

// The rule the kernel applies to symbolic links when fs.protected_symlinks is on, applied here
// because the links are followed by hand: in a sticky directory that others may write to, such
// as /tmp, a link is followed only when it belongs to the caller or to the directory's owner.
// Otherwise another user could point the caller's output at any file the caller may write.
std::optional<IoError> check_link_owner(const fs::path& link, const struct stat& link_status) {
  const fs::path parent = link.has_parent_path() ? link.parent_path() : fs::path(".");
  struct stat directory {};
  if (::stat(parent.c_str(), &directory) != 0) return IoError::from_errno();
  const bool shared_sticky = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  if (!shared_sticky || link_status.st_uid == ::geteuid() || link_status.st_uid == directory.st_uid) {
    return std::nullopt;
  }
  return IoError{std::make_error_code(std::errc::permission_denied),
                 link.string() + ": not following a symbolic link that another user owns in a shared sticky directory"};
}

std::expected<Destination, IoError> resolve(fs::path path) {
  constexpr int max_links = 40;  // the kernel's own limit
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      // A missing directory on the way is reported when the temporary cannot be made in it.
      if (errno == ENOENT) return Destination{std::move(path), std::nullopt, std::nullopt};
      return std::unexpected(IoError::from_errno());
    }
    if (!S_ISLNK(status.st_mode)) return Destination{std::move(path), status, std::nullopt};
    if (links == max_links) return std::unexpected(IoError::from_errno(ELOOP));
    if (auto descriptor = own_descriptor(path)) return Destination{std::move(path), std::nullopt, descriptor};
    if (auto refused = check_link_owner(path, status)) return std::unexpected(std::move(*refused));
    std::error_code error;
    fs::path target = fs::read_symlink(path, error);
    if (error) return std::unexpected(IoError{error});
    path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
  }
}

// The mode that a file created with 0666 gets. Reading the mask means setting it, which is safe
// in a process of one thread.
mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A hidden name beside the destination that tells what it belongs to; long names are cut so that
// the temporary's name stays within the system's limit.
std::string temporary_template(const fs::path& destination) {
  std::string name = destination.filename().string();
  name.resize(std::min<std::size_t>(name.size(), 200));
  name.insert(0, 1, '.');
  name.append(".XXXXXX");
  return (destination.parent_path() / name).string();
}

// Replaces the template's trailing XXXXXX with random letters and digits.
void fill_random_suffix(std::string& name) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto clock = static_cast<unsigned long>(::time(nullptr)) ^ static_cast<unsigned long>(::getpid());
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(clock >> (i * 5));
  }
  for (std::size_t i = 0; i < sizeof random; ++i) {
    name[name.size() - sizeof random + i] = alphabet[random[i] % (sizeof alphabet - 1)];
  }
}

}  // namespace

std::expected<OutputFile, IoError> OutputFile::open(const fs::path& path) {
  auto destination = resolve(path);
  if (!destination) return std::unexpected(destination.error());
  if (destination->descriptor) {
    // Written where the stream goes, at its position and in its mode (a pipe, a file opened for
    // appending), as a program writing to its standard output would.
    UniqueFd fd(::fcntl(*destination->descriptor, F_DUPFD_CLOEXEC, 3));
    if (!fd) return std::unexpected(IoError::from_errno());
    return OutputFile(std::move(fd), std::nullopt, std::move(destination->path));
  }
  if (destination->status && !S_ISREG(destination->status->st_mode)) {
    UniqueFd fd(::open(destination->path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return std::unexpected(IoError::from_errno());
    return OutputFile(std::move(fd), std::nullopt, std::move(destination->path));
  }
  // A file that could not be opened for writing is not replaced either.
  if (destination->status && ::faccessat(AT_FDCWD, destination->path.c_str(), W_OK, AT_EACCESS) != 0)
    return std::unexpected(IoError::from_errno());

  // An unnamed file in the destination's directory: until it is complete nothing shows, and a
  // build killed outright (SIGKILL, the machine going down) leaves nothing behind.
  const fs::path directory = destination->path.has_parent_path() ? destination->path.parent_path() : fs::path(".");
  UniqueFd unnamed(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (unnamed) return OutputFile(std::move(unnamed), std::nullopt, std::move(destination->path), true);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(IoError::from_errno());

  // Where the file system has no unnamed files: a hidden temporary, removed on any failure, and
  // registered for removal on a signal before a signal can come.
  std::string temporary = temporary_template(destination->path);
  DeferredSignals deferred;
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno());
  OutputFile file(std::move(fd), fs::path(temporary), std::move(destination->path));
  file.cleanup_ = SignalCleanup(AT_FDCWD, temporary, SignalCleanup::Kind::File);
  if (::fchmod(file.fd(), creation_mode()) != 0) return std::unexpected(IoError::from_errno());
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      temporary_(std::exchange(other.temporary_, std::nullopt)),
      destination_(std::move(other.destination_)),
      unnamed_(std::exchange(other.unnamed_, false)),
      cleanup_(std::move(other.cleanup_)) {}

std::optional<IoError> OutputFile::close() {
  // An unnamed file stays open and nameless until it is published: a name given now would be
  // left behind by a build killed while it writes its next output.
  if (unnamed_) return std::nullopt;
  return fd_.close();
}

// Gives the complete unnamed file a hidden name beside the destination, for the rename.
std::optional<IoError> OutputFile::name_unnamed() {
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_template(destination_);
    fill_random_suffix(name);
    DeferredSignals deferred;  // named and registered in one step
    if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      cleanup_ = SignalCleanup(AT_FDCWD, name, SignalCleanup::Kind::File);
      temporary_ = std::move(name);
      unnamed_ = false;
      return std::nullopt;
    }
    if (errno != EEXIST) return IoError::from_errno();
  }
  return IoError::from_errno(EEXIST);
}

OutputFile::~OutputFile() {
  if (temporary_) ::unlink(temporary_->c_str());
}

std::optional<IoError> OutputFile::name() {
  if (!unnamed_) return std::nullopt;
  if (auto named = name_unnamed()) return named;
  return fd_.close();
}

std::optional<IoError> OutputFile::publish() {
  if (auto named = name()) return named;
  if (!temporary_) return std::nullopt;
  DeferredSignals deferred;  // renamed and unregistered in one step
  if (::rename(temporary_->c_str(), destination_.c_str()) != 0) return IoError::from_errno();
  temporary_.reset();
  cleanup_ = SignalCleanup();
  return std::nullopt;
}

}  // namespace brelvane
