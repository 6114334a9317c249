#include "toolchain/cache_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "elf/inspect.hpp"

namespace brelvane {

namespace {

constexpr const char* lock_name = "kernel.lock";
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// An error of the system about `path`, with the path in its text.
IoError error_at(const std::filesystem::path& path, int error = errno) {
  return IoError{std::error_code(error, std::generic_category()),
                 fmt::format("{}: {}", path.string(), std::strerror(error))};
}

std::string partial_name(const char* name) { return std::string(name) + ".partial"; }

bool is_regular_at(int directory, const char* name) {
  struct stat info {};
  return ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// The contents of a regular file in `directory`. A link, a FIFO, a device or a directory is refused
// without being read, so that nothing planted in the cache can make a run hang.
std::expected<std::vector<std::byte>, IoError> read_regular_at(int directory, const char* name) {
  UniqueFd file(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(IoError::from_errno());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(IoError::from_errno());
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  return read_descriptor(file.get(), static_cast<std::size_t>(info.st_size));
}

bool is_missing(const ElfError& error) {
  return error.io() != nullptr && error.io()->code == std::errc::no_such_file_or_directory;
}

bool exists_at(int directory, const char* name) {
  struct stat info {};
  return ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens the root (creating it when asked) and returns its descriptor; nothing when it is absent.
std::expected<std::optional<UniqueFd>, ElfError> open_root(const CacheRoot& root, bool create) {
  const std::filesystem::path& path = root.path.empty() ? std::filesystem::path(".") : root.path;
  if (!root.shared) {
    if (create) {
      std::error_code error;
      std::filesystem::create_directories(path, error);
      if (error) return std::unexpected(error_at(path, error.value()));
    }
    UniqueFd directory(::open(path.c_str(), directory_flags));
    if (!directory && errno == ENOENT && !create) return std::nullopt;
    if (!directory) return std::unexpected(error_at(path));
    return directory;
  }

  std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (create) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(error_at(parent, error.value()));
  }
  if (auto checked = check_shared_parent(parent); !checked) {
    if (!create && is_missing(checked.error())) return std::nullopt;
    return std::unexpected(checked.error());
  }
  auto directory =
      create ? create_private_directory(AT_FDCWD, path, path) : open_private_directory(AT_FDCWD, path, path);
  if (!directory && !create && is_missing(directory.error())) return std::nullopt;
  if (!directory) return std::unexpected(directory.error());
  return std::move(*directory);
}

// Opens the entry `key` inside the open root; nothing when it is absent and not to be created.
std::expected<std::optional<UniqueFd>, ElfError> open_entry(const CacheRoot& root, int root_fd,
                                                            const std::filesystem::path& path, const std::string& key,
                                                            bool create) {
  if (root.shared) {
    auto directory = create ? create_private_directory(root_fd, key, path) : open_private_directory(root_fd, key, path);
    if (!directory && !create && is_missing(directory.error())) return std::nullopt;
    if (!directory) return std::unexpected(directory.error());
    return std::move(*directory);
  }
  if (create && ::mkdirat(root_fd, key.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(error_at(path));
  UniqueFd directory(::openat(root_fd, key.c_str(), directory_flags));
  if (!directory && errno == ENOENT && !create) return std::nullopt;
  if (!directory) return std::unexpected(error_at(path));
  return directory;
}

}  // namespace

std::string_view describe(EntryState state) {
  switch (state) {
    case EntryState::Complete:
      return "complete";
    case EntryState::Absent:
      return "absent";
    case EntryState::Incomplete:
      return "incomplete";
    case EntryState::Invalid:
      return "invalid";
  }
  return {};
}

std::expected<std::optional<CacheEntry>, ElfError> CacheEntry::open(const CacheRoot& root, const std::string& key) {
  auto root_fd = open_root(root, false);
  if (!root_fd) return std::unexpected(root_fd.error());
  if (!*root_fd) return std::nullopt;
  std::filesystem::path path = root.path / key;
  auto directory = open_entry(root, (*root_fd)->get(), path, key, false);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::nullopt;
  return CacheEntry(std::move(path), std::move(**directory));
}

std::expected<CacheEntry, ElfError> CacheEntry::create(const CacheRoot& root, const std::string& key) {
  auto root_fd = open_root(root, true);
  if (!root_fd) return std::unexpected(root_fd.error());
  std::filesystem::path path = root.path / key;
  auto directory = open_entry(root, (*root_fd)->get(), path, key, true);
  if (!directory) return std::unexpected(directory.error());
  return CacheEntry(std::move(path), std::move(**directory));
}

CacheEntry::~CacheEntry() {
  // The lock file goes while it is still held, so that no waiter takes a lock on a removed file
  // for long: a waiter that wins checks that the file it locked is still the entry's.
  if (lock_file_) ::unlinkat(directory_.get(), lock_name, 0);
}

EntryState CacheEntry::state(std::vector<std::byte>* object_bytes) const {
  int at = directory_.get();
  auto bytes = read_regular_at(at, object);
  if (!bytes) {
    bool nothing = bytes.error().code == std::errc::no_such_file_or_directory && !exists_at(at, graph_program) &&
                   !exists_at(at, metadata);
    return nothing ? EntryState::Absent : EntryState::Incomplete;
  }
  if (!is_regular_at(at, graph_program) || !is_regular_at(at, metadata)) return EntryState::Incomplete;
  if (!inspect_object(*bytes)) return EntryState::Invalid;
  if (object_bytes != nullptr) *object_bytes = std::move(*bytes);
  return EntryState::Complete;
}

std::expected<void, ElfError> CacheEntry::lock() {
  while (::flock(directory_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno == EBADF || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return lock_with_file();
    return std::unexpected(repair_failure("lock", IoError::from_errno()));
  }
  return {};
}

std::expected<void, ElfError> CacheEntry::lock_with_file() {
  for (;;) {
    UniqueFd file(::openat(directory_.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(repair_failure(lock_name, IoError::from_errno()));
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(repair_failure(lock_name, IoError::from_errno()));
    }
    // The holder before us removed the file it locked; ours counts only if it is still the one
    // the entry holds.
    struct stat locked {};
    struct stat current {};
    if (::fstat(file.get(), &locked) == 0 &&
        ::fstatat(directory_.get(), lock_name, &current, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_ino == current.st_ino &&
        locked.st_dev == current.st_dev) {
      lock_file_ = std::move(file);
      return {};
    }
  }
}

ElfError CacheEntry::repair_failure(std::string_view name, const IoError& error) const {
  return IoError{error.code,
                 fmt::format("cannot repair kernel cache entry {}: {}: {}", path_.string(), name, error.message())};
}

std::expected<void, ElfError> CacheEntry::clear() {
  int at = directory_.get();
  if (::unlinkat(at, object, 0) != 0 && errno != ENOENT && errno != EISDIR) {
    return std::unexpected(repair_failure(object, IoError::from_errno()));
  }
  UniqueFd listing_fd(::openat(at, ".", directory_flags));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) return std::unexpected(repair_failure(".", IoError::from_errno()));
  static_cast<void>(listing_fd.release());
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(listing)) {
    std::string_view name = item->d_name;
    if (name != "." && name != ".." && name != lock_name) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // A directory in the way; the entry is private or the user's own, so its path is safe to use.
    std::error_code error;
    std::filesystem::remove_all(path_ / name, error);
    if (error) return std::unexpected(repair_failure(name, IoError{error}));
  }
  return {};
}

std::expected<UniqueFd, ElfError> CacheEntry::create_partial(const char* name) {
  std::string partial = partial_name(name);
  UniqueFd file(
      ::openat(directory_.get(), partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(repair_failure(partial, IoError::from_errno()));
  return file;
}

std::expected<std::vector<std::byte>, ElfError> CacheEntry::read_partial(const char* name) const {
  std::string partial = partial_name(name);
  auto bytes = read_regular_at(directory_.get(), partial.c_str());
  if (!bytes) return std::unexpected(repair_failure(partial, bytes.error()));
  return std::move(*bytes);
}

std::expected<void, ElfError> CacheEntry::publish(const char* name) {
  std::string partial = partial_name(name);
  UniqueFd file(::openat(directory_.get(), partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  // Flushed before the rename, so that after a crash of the machine the name never holds less
  // than the whole file.
  if (!file || ::fsync(file.get()) != 0) return std::unexpected(repair_failure(partial, IoError::from_errno()));
  if (::renameat(directory_.get(), partial.c_str(), directory_.get(), name) != 0) {
    return std::unexpected(repair_failure(name, IoError::from_errno()));
  }
  return {};
}

}  // namespace brelvane
