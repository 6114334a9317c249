/*
 * Keeps build counts and per-entry records in files that several processes use at once. Each
 * function begins from the cache root and finds or makes the records directory under it. Counts go
 * through one statistics file, whose readers and writers enter by the locking open, and its
 * replacement relies on the caller still holding the exclusive lock. Entry records take no lock: a
 * rename puts each in place whole. Failures to write a record are dropped, while reading or
 * zeroing the counts reports errors other than a missing file.
 */
#include "toolchain/cache_records.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/file.hpp"
#include "support/little_endian.hpp"

namespace brelvane {

namespace {

constexpr const char* statistics_name = "statistics";
// Lies in the same directory as the statistics file, so that the rename over it stays within one
// file system and is atomic.
constexpr const char* compacted_name = "statistics.compacted";
constexpr const char* entries_name = "entries";
constexpr std::string_view record_magic = "BRCS";
// Changing the order or meaning of the counters needs a new number here, or old records would be
// summed under the wrong counters.
constexpr std::uint32_t record_format = 1;

using Record = std::array<std::byte, record_size>;

Record encode(const CacheCounts& counts) {
  Record record{};
  std::copy(record_magic.begin(), record_magic.end(), reinterpret_cast<char*>(record.data()));
  store_le(record.data() + 4, record_format);
  // The counters start at byte 8, after the magic and the format: counter 7 lies at 8 + 8 * 7 =
  // 64, and the ninth ends the record at byte 80.
  for (std::size_t i = 0; i < counter_count; ++i) store_le(record.data() + 8 + 8 * i, counts.values[i]);
  return record;
}

// Needs a span of at least `record_size` bytes, since nothing here checks its length. A record
// with another magic or format leaves `sum` as it was.
void add(CacheCounts& sum, std::span<const std::byte> record) {
  if (std::string_view(reinterpret_cast<const char*>(record.data()), 4) != record_magic ||
      load_le<std::uint32_t>(record.data() + 4) != record_format) {
    return;
  }
  for (std::size_t i = 0; i < counter_count; ++i) sum.values[i] += load_le<std::uint64_t>(record.data() + 8 + 8 * i);
}

// The permission bits of the root, which the records follow: in a team's root every user's
// builds count; under the last-resort root everything is private.
mode_t root_mode(const CacheRoot& root) {
  struct stat info {};
  // An empty root path makes the records path relative, so the directory to ask is the current
  // one.
  const std::filesystem::path path = root.path.empty() ? std::filesystem::path(".") : root.path;
  // The mask keeps the set-group-ID and sticky bits along with the permissions, so the records
  // directory gets those too.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0755;
}

// Makes the directory `path` as open as the root.
bool make_directory(const std::filesystem::path& path, mode_t mode) {
  // The mode given to mkdir is cut by the umask, so the final one is set by chmod. Until then the
  // directory is open to its owner alone. One that already exists keeps its mode and counts as
  // success.
  if (::mkdir(path.c_str(), 0700) == 0) return ::chmod(path.c_str(), mode) == 0;
  return errno == EEXIST;
}

// The records directory; nothing when it cannot be made.
std::expected<std::filesystem::path, IoError> make_records(const CacheRoot& root) {
  const std::filesystem::path path = records_path(root);
  if (root.shared) {
    if (!create_private_directory(path)) return std::unexpected(IoError::from_errno(EACCES).at(path.native()));
    return path;
  }
  if (!make_directory(path, root_mode(root))) return std::unexpected(IoError::from_errno().at(path.native()));
  return path;
}

// Opens the statistics file and takes `operation` (LOCK_SH or LOCK_EX) on it, making sure that
// the file locked is still the one the name holds: a compaction may have replaced it meanwhile.
std::expected<UniqueFd, IoError> open_locked(const std::filesystem::path& file, int flags, int operation) {
  // Each round opens the name afresh, since a lock belongs to the opened file and not to its name.
  // The lock lasts as long as the returned descriptor, which the caller must hold until its work
  // is done.
  for (;;) {
    UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(IoError::from_errno().at(file.native()));
    // A signal can interrupt the wait for the lock, which is then simply asked for again.
    while (::flock(fd.get(), operation) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno().at(file.native()));
    }
    struct stat locked {};
    struct stat current {};
    // Device and inode together identify a file. A build that waited while a compaction renamed a
    // new file into place now holds a lock on the old, nameless one, where an append would be
    // lost, so it goes round again.
    if (::fstat(fd.get(), &locked) == 0 && ::stat(file.c_str(), &current) == 0 && locked.st_ino == current.st_ino &&
        locked.st_dev == current.st_dev) {
      return fd;
    }
  }
}

// Replaces the statistics file by one holding `counts` alone (none: an empty file).
std::expected<void, IoError> replace_statistics(const std::filesystem::path& records,
                                                const std::optional<CacheCounts>& counts) {
  const std::filesystem::path compacted = records / compacted_name;
  // Truncating discards what an interrupted replacement may have left under this name.
  UniqueFd fd(::open(compacted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::from_errno().at(compacted.native()));
  struct stat old {};
  // The umask may have narrowed the new file's mode. Copying the old one lets other users who
  // could append go on doing so.
  if (::stat((records / statistics_name).c_str(), &old) == 0) ::fchmod(fd.get(), old.st_mode & 0666);
  if (counts) {
    const Record record = encode(*counts);
    if (auto written = write_descriptor(fd.get(), record); !written) {
      return std::unexpected(written.error().at(compacted.native()));
    }
  }
  // The data is flushed before the rename, so that a crash cannot leave the name on a file whose
  // contents never reached the disk.
  if (::fsync(fd.get()) != 0 || ::rename(compacted.c_str(), (records / statistics_name).c_str()) != 0) {
    return std::unexpected(IoError::from_errno().at(compacted.native()));
  }
  return {};
}

}  // namespace

std::filesystem::path records_path(const CacheRoot& root) { return root.path / records_directory; }

// Upper-case digits are refused, so a digest has one spelling as a key. No slash or dot passes
// either, which also rules out the temporary names of `record_entry`.
bool is_key(std::string_view name) {
  return name.size() == 64 &&
         std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::filesystem::path> make_records_directory(const CacheRoot& root) {
  auto made = make_records(root);
  if (!made) return std::nullopt;
  return *made;
}

void record_build(const CacheRoot& root, const CacheCounts& counts) {
  auto records = make_records(root);
  if (!records) return;
  // The lock is shared although the file is written: appending builds need not exclude each other,
  // only a compaction or a zeroing.
  auto fd = open_locked(*records / statistics_name, O_WRONLY | O_APPEND | O_CREAT, LOCK_SH);
  if (!fd) return;
  // Where others may write the root, they may count too (a refusal: the file is another's).
  if (!root.shared && (root_mode(root) & S_IWOTH) != 0) static_cast<void>(::fchmod(fd->get(), 0666));
  // One write of a whole record to a file opened for appending: concurrent builds' records never
  // mix.
  static_cast<void>(write_descriptor(fd->get(), encode(counts)));
}

std::expected<CacheCounts, ElfError> read_statistics(const CacheRoot& root, bool compact) {
  const std::filesystem::path records = records_path(root);
  const std::filesystem::path file = records / statistics_name;
  // Compacting opens for writing even though the old file is only read, so that a file this user
  // may not write is noticed here, before anything is replaced.
  auto fd = open_locked(file, compact ? O_RDWR : O_RDONLY, compact ? LOCK_EX : LOCK_SH);
  if (!fd && compact &&
      (fd.error().code == std::errc::permission_denied || fd.error().code == std::errc::read_only_file_system)) {
    // The counts can still be read without compacting. The second call passes false, so it cannot
    // come back here.
    return read_statistics(root, false);
  }
  // No file means that no build has been counted yet, which is a result of zeros and not an error.
  if (!fd && fd.error().code == std::errc::no_such_file_or_directory) return CacheCounts{};
  if (!fd) return std::unexpected(fd.error());
  auto bytes = read_descriptor(fd->get(), 0);
  if (!bytes) return std::unexpected(bytes.error().at(file.native()));
  CacheCounts sum;
  // Only whole records are summed: 240 bytes are three records of 80, which a compaction turns
  // into one.
  const std::size_t whole = bytes->size() / record_size;
  for (std::size_t i = 0; i < whole; ++i) add(sum, std::span(*bytes).subspan(i * record_size, record_size));
  // A file of one record or none has nothing to merge and is not rewritten.
  if (compact && bytes->size() > record_size) {
    // Under the exclusive lock: no build appends until the sum has replaced the records.
    if (auto replaced = replace_statistics(records, sum); !replaced) return std::unexpected(replaced.error());
  }
  return sum;
}

std::expected<void, ElfError> zero_statistics(const CacheRoot& root) {
  const std::filesystem::path records = records_path(root);
  auto fd = open_locked(records / statistics_name, O_RDWR, LOCK_EX);
  if (!fd && fd.error().code == std::errc::no_such_file_or_directory) return {};
  if (!fd) return std::unexpected(fd.error());
  // An empty file takes the old one's place, and `fd` keeps the exclusive lock until the rename is
  // done.
  if (auto replaced = replace_statistics(records, std::nullopt); !replaced) return std::unexpected(replaced.error());
  return {};
}

void record_entry(const CacheRoot& root, const std::string& key, const std::filesystem::path& source,
                  const EntryFiles& files) {
  auto records = make_records(root);
  if (!records) return;
  const std::filesystem::path entries = *records / entries_name;
  if (!make_directory(entries, root.shared ? 0700 : root_mode(root))) return;
  // Only the last component of the path is kept: /a/b/k.cpp gives "source k.cpp".
  std::string text = "source " + source.filename().string() + "\n";
  for (const auto& [name, bytes] : entry_files(files)) text += std::string(name) + " " + sha256_hex(*bytes) + "\n";
  // Written under a name of this process and renamed, so that a reader never sees half a record.
  const std::filesystem::path partial = entries / (key + "." + std::to_string(::getpid()));
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return;
  const bool written = write_descriptor(fd.get(), std::as_bytes(std::span(text.data(), text.size()))).has_value();
  // The temporary file is removed if the write or the rename fails, and an earlier record of the
  // key then stays.
  if (!written || ::rename(partial.c_str(), (entries / key).c_str()) != 0) ::unlink(partial.c_str());
}

std::optional<EntryRecord> recorded_entry(const CacheRoot& root, const std::string& key) {
  UniqueFd fd(::open((records_path(root) / entries_name / key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto bytes = read_descriptor(fd.get(), 512, 4096);
  if (!bytes) return std::nullopt;
  EntryRecord record;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    // A last line without a newline ends at the end of the text, and the second `min` keeps the
    // removal within it.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // The first space divides the line, so a source name may itself hold spaces: "source my k.cpp"
    // gives "my k.cpp". A line without a space is skipped.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (name == "source") {
      record.source = value;
    } else {
      record.digests.emplace_back(name, value);
    }
  }
  return record;
}

void forget_entry(const CacheRoot& root, const std::string& key) {
  ::unlink((records_path(root) / entries_name / key).c_str());
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  Sha256 digest;
  digest.update(bytes);
  auto sum = digest.finish();
  // A digest that cannot be finished gives an empty string, which callers can tell from the 64
  // digits of a real one.
  if (!sum) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::byte b : *sum) {
    // The high half of the byte comes first: 0xAF gives "af".
    text.push_back(digits[std::to_integer<unsigned>(b) >> 4]);
    text.push_back(digits[std::to_integer<unsigned>(b) & 0xF]);
  }
  return text;
}

}  // namespace brelvane
