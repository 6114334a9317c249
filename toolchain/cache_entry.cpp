#include "toolchain/cache_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "elf/inspect.hpp"
#include "support/escape.hpp"

namespace brelvane {

namespace {

constexpr const char* lock_name = "kernel.lock";
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// An error of the system about `path`, with the path in its text.
IoError error_at(const std::filesystem::path& path, int error = errno) {
  return IoError::from_errno(error).at(path.native());
}

// Whether `name` is a regular file in `directory` whose owner `trust` accepts.
bool is_trusted_regular_at(int directory, const char* name, const EntryTrust& trust) {
  struct stat info {};
  return ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         trust.trusts(info.st_uid);
}

// The contents of a regular file in `directory`. A link, a FIFO, a device or a directory is refused
// without being read, so that nothing planted in the cache can make a run hang; so is a file whose
// owner `trust` does not accept.
std::expected<std::vector<std::byte>, IoError> read_regular_at(int directory, const char* name,
                                                               const EntryTrust& trust = {}) {
  UniqueFd file(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(IoError::from_errno());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(IoError::from_errno());
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  if (!trust.trusts(info.st_uid)) return std::unexpected(IoError::from_errno(EPERM));
  return read_descriptor(file.get(), static_cast<std::size_t>(info.st_size));
}

// The process that holds a lock on the file (device, inode), as /proc/locks tells: its ID and,
// where readable, its command name. Nothing when the system does not say.
std::string lock_holder(const struct stat& locked) {
  std::ifstream locks("/proc/locks");
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(locked.st_dev), minor(locked.st_dev), locked.st_ino);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, where;
    fields >> number >> kind >> advisory >> mode >> pid >> where;
    if (kind == "->" || kind != "FLOCK" || where != file || pid.empty() || pid == "-1") continue;
    std::string name;
    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
    return name.empty() ? fmt::format(" (held by process {})", pid)
                        : fmt::format(" (held by process {}, {})", pid, name);
  }
  return {};
}

// Says once, on standard error, that this build waits for another's lock: without a word a build
// behind a hung compiler looks hung itself.
void announce_wait(int locked, const std::filesystem::path& entry) {
  struct stat info {};
  std::string holder = ::fstat(locked, &info) == 0 ? lock_holder(info) : std::string();
  std::string line = fmt::format("Blocking waiting for file lock on kernel cache entry {}{}\n",
                                 escaped_in_message(entry.string()), escaped_in_message(holder));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// An exclusive lock on `fd`: tried for about a second without a word, then announced once (when
// `announced` is still false) and waited for without a time-out. 0, or the error of flock.
int take_lock(int fd, const std::filesystem::path& entry, bool& announced) {
  const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!announced) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= quiet_until) {
      announce_wait(fd, entry);
      announced = true;
      break;
    }
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool is_missing(const ElfError& error) {
  return error.io() != nullptr && error.io()->code == std::errc::no_such_file_or_directory;
}

bool exists_at(int directory, const char* name) {
  struct stat info {};
  return ::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Who may own the entries of the open root (see the header).
std::expected<EntryTrust, ElfError> trust_of(int root_fd, const std::filesystem::path& root) {
  struct stat info {};
  if (::fstat(root_fd, &info) != 0) return std::unexpected(error_at(root));
  return EntryTrust{(info.st_mode & S_IWOTH) != 0, info.st_uid};
}

// Whether the open entry may be used: private to this user under the last-resort root, owned by a
// trusted user in a root that every user may write.
std::expected<void, ElfError> check_entry(const CacheRoot& root, const EntryTrust& trust, int entry,
                                          const std::filesystem::path& path) {
  if (root.shared) return check_private_descriptor(entry, path);
  struct stat info {};
  if (::fstat(entry, &info) != 0) return std::unexpected(error_at(path));
  if (trust.trusts(info.st_uid)) return {};
  return std::unexpected(IoError{
      std::make_error_code(std::errc::permission_denied),
      fmt::format("kernel cache entry {} belongs to user {}, neither this user nor the owner of the shared root",
                  path.string(), info.st_uid)});
}

// Opens the entry `key` inside the open root; nothing when it is absent (or not a directory) and
// not to be created. When creating, a non-directory at the entry's name is removed first. Where
// others may write to the root, a link at the name is never followed.
std::expected<std::optional<UniqueFd>, ElfError> open_entry(const CacheRoot& root, const EntryTrust& trust, int root_fd,
                                                            const std::filesystem::path& path, const std::string& key,
                                                            bool create) {
  const int flags = directory_flags | (root.shared || trust.checked ? O_NOFOLLOW : 0);
  for (int attempt = 0;; ++attempt) {
    if (create && ::mkdirat(root_fd, key.c_str(), root.shared ? S_IRWXU : 0777) != 0 && errno != EEXIST) {
      return std::unexpected(error_at(path));
    }
    UniqueFd directory(::openat(root_fd, key.c_str(), flags));
    if (directory) {
      if (auto checked = check_entry(root, trust, directory.get(), path); !checked) {
        return std::unexpected(checked.error());
      }
      return directory;
    }
    const int error = errno;
    const bool not_directory =
        error == ENOTDIR || error == ELOOP || (error == ENOENT && exists_at(root_fd, key.c_str()));
    if (!create && (error == ENOENT || not_directory)) return std::nullopt;
    if (!not_directory || attempt == 2) return std::unexpected(error_at(path, error));
    if (::unlinkat(root_fd, key.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(error_at(path));
  }
}

}  // namespace

std::expected<std::optional<UniqueFd>, ElfError> open_cache_root(const CacheRoot& root, bool create) {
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

bool EntryTrust::trusts(uid_t owner) const { return !checked || owner == ::geteuid() || owner == root_owner; }

std::expected<std::optional<CacheEntry>, ElfError> CacheEntry::open(const CacheRoot& root, const std::string& key) {
  auto root_fd = open_cache_root(root, false);
  if (!root_fd) return std::unexpected(root_fd.error());
  if (!*root_fd) return std::nullopt;
  auto trust = trust_of((*root_fd)->get(), root.path);
  if (!trust) return std::unexpected(trust.error());
  std::filesystem::path path = root.path / key;
  auto directory = open_entry(root, *trust, (*root_fd)->get(), path, key, false);
  if (!directory) return std::unexpected(directory.error());
  if (!*directory) return std::nullopt;
  return CacheEntry(std::move(path), std::move(**directory), *trust);
}

std::expected<CacheEntry, ElfError> CacheEntry::create(const CacheRoot& root, const std::string& key) {
  auto root_fd = open_cache_root(root, true);
  if (!root_fd) return std::unexpected(root_fd.error());
  auto trust = trust_of((*root_fd)->get(), root.path);
  if (!trust) return std::unexpected(trust.error());
  std::filesystem::path path = root.path / key;
  auto directory = open_entry(root, *trust, (*root_fd)->get(), path, key, true);
  if (!directory) return std::unexpected(directory.error());
  return CacheEntry(std::move(path), std::move(**directory), *trust);
}

std::expected<CacheEntry, ElfError> CacheEntry::create_private(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) != 0) return std::unexpected(error_at(path));
  UniqueFd directory(::open(path.c_str(), directory_flags | O_NOFOLLOW));
  if (!directory) return std::unexpected(error_at(path));
  return CacheEntry(path, std::move(directory));
}

CacheEntry::~CacheEntry() {
  if (!directory_) return;  // moved from
  for (const auto& [partial, cleanup] : partials_) ::unlinkat(directory_.get(), partial.c_str(), 0);
  // The lock file goes while it is still held, so that no waiter takes a lock on a removed file
  // for long: a waiter that wins checks that the file it locked is still the entry's.
  if (lock_file_) ::unlinkat(directory_.get(), lock_name, 0);
}

EntryState CacheEntry::state(std::vector<std::byte>* object_bytes) const {
  int at = directory_.get();
  auto bytes = read_regular_at(at, object, trust_);
  if (!bytes) {
    bool nothing = bytes.error().code == std::errc::no_such_file_or_directory && !exists_at(at, graph_program) &&
                   !exists_at(at, metadata);
    return nothing ? EntryState::Absent : EntryState::Incomplete;
  }
  if (!is_trusted_regular_at(at, graph_program, trust_) || !is_trusted_regular_at(at, metadata, trust_)) {
    return EntryState::Incomplete;
  }
  // Only whether the object passes inspection counts here, not its summary.
  if (!check_object(*bytes)) return EntryState::Invalid;
  if (object_bytes != nullptr) *object_bytes = std::move(*bytes);
  return EntryState::Complete;
}

std::expected<void, ElfError> CacheEntry::lock() {
  bool announced = false;
  int error = take_lock(directory_.get(), path_, announced);
  if (error == 0) return {};
  if (error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return lock_with_file(announced);
  return std::unexpected(repair_failure("lock", IoError::from_errno(error)));
}

std::expected<void, ElfError> CacheEntry::lock_with_file(bool& announced) {
  for (;;) {
    UniqueFd file(::openat(directory_.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(repair_failure(lock_name, IoError::from_errno()));
    if (int error = take_lock(file.get(), path_, announced); error != 0) {
      return std::unexpected(repair_failure(lock_name, IoError::from_errno(error)));
    }
    // The holder before us removed the file it locked; ours counts only if it is still the one
    // the entry holds.
    struct stat locked {};
    struct stat current {};
    if (::fstat(file.get(), &locked) == 0 &&
        ::fstatat(directory_.get(), lock_name, &current, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_ino == current.st_ino &&
        locked.st_dev == current.st_dev) {
      lock_file_ = std::move(file);
      lock_cleanup_ = SignalCleanup(directory_.get(), lock_name, SignalCleanup::Kind::File);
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
    if (errno != EISDIR || !remove_tree_at(at, name.c_str())) {
      return std::unexpected(repair_failure(name, IoError::from_errno()));
    }
  }
  graph_program_cleanup_ = SignalCleanup(at, graph_program, SignalCleanup::Kind::File);
  return {};
}

std::expected<UniqueFd, ElfError> CacheEntry::create_partial(const char* name) {
  std::string partial = partial_name(name);
  // No signal between the file's creation and its registration, which would leave it behind.
  DeferredSignals deferred;
  UniqueFd file(
      ::openat(directory_.get(), partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(repair_failure(partial, IoError::from_errno()));
  SignalCleanup cleanup(directory_.get(), partial, SignalCleanup::Kind::File);
  partials_.emplace_back(std::move(partial), std::move(cleanup));
  return file;
}

std::expected<std::vector<std::byte>, ElfError> CacheEntry::read_partial(const char* name) const {
  std::string partial = partial_name(name);
  auto bytes = read_regular_at(directory_.get(), partial.c_str());
  if (!bytes) return std::unexpected(repair_failure(partial, bytes.error()));
  return std::move(*bytes);
}

std::expected<std::vector<std::byte>, ElfError> CacheEntry::read(const char* name) const {
  auto bytes = read_regular_at(directory_.get(), name);
  if (!bytes) return std::unexpected(bytes.error().at((path_ / name).native()));
  return std::move(*bytes);
}

std::expected<void, ElfError> CacheEntry::publish(const char* name) {
  std::string partial = partial_name(name);
  UniqueFd file(::openat(directory_.get(), partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  // Flushed before the rename, so that after a crash of the machine the name never holds less
  // than the whole file.
  if (!file || ::fsync(file.get()) != 0) return std::unexpected(repair_failure(partial, IoError::from_errno()));
  // Renamed and unregistered in one step: a signal between the two would remove kernel.gp from a
  // complete entry.
  DeferredSignals deferred;
  if (::renameat(directory_.get(), partial.c_str(), directory_.get(), name) != 0) {
    return std::unexpected(repair_failure(name, IoError::from_errno()));
  }
  std::erase_if(partials_, [&](const auto& item) { return item.first == partial; });
  if (std::string_view(name) == object) graph_program_cleanup_ = SignalCleanup();
  return {};
}

bool CacheEntry::hold_for_reading() { return ::flock(directory_.get(), LOCK_SH | LOCK_NB) == 0; }

bool CacheEntry::removed() const {
  struct stat info {};
  return ::fstat(directory_.get(), &info) == 0 && info.st_nlink == 0;
}

void CacheEntry::touch() const {
  // A use that cannot be recorded (another user's entry in a shared root) only makes the entry
  // look older to trimming.
  static_cast<void>(::futimens(directory_.get(), nullptr));
}

std::expected<void, ElfError> CacheEntry::publish_entry() {
  for (const char* name : {graph_program, metadata, object}) {
    const std::string partial = partial_name(name);
    const bool written = std::ranges::any_of(partials_, [&](const auto& item) { return item.first == partial; });
    if (!written) continue;
    if (auto published = publish(name); !published) return published;
  }
  return {};
}

std::expected<void, ElfError> CacheEntry::publish_files(const EntryFiles& files) {
  for (const auto& [name, bytes] : entry_files(files)) {
    auto file = create_partial(name);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_descriptor(file->get(), *bytes); !written) {
      return std::unexpected(written.error().at((path_ / name).native()));
    }
  }
  return publish_entry();
}

std::optional<std::uint64_t> CacheEntry::regular_size(const std::string& name) const {
  struct stat info {};
  if (::fstatat(directory_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace brelvane
