#pragma once
// An output file that no reader ever finds half written. A regular file, or a path where nothing
// exists yet, is written into a new unnamed file in the same directory (O_TMPFILE; a uniquely
// named hidden temporary where the file system has none), which gets a hidden name once complete
// and is renamed over the destination only then; until then the destination
// keeps what it held, and on any failure the temporary is removed. A symbolic link stays a link:
// the file it names is replaced, with the temporary beside that file (a link that another user
// planted in a shared sticky directory is not followed). Anything else that exists
// (a character device such as /dev/null, a FIFO) is opened and written in place, because a rename
// over it would replace the node itself; so is one of the process's own streams named as
// /dev/stdout, /dev/fd/N or /proc/self/fd/N, which is written through that descriptor.
//
// The file is not synced to the disk before the rename: the protocol guards against a failing or
// racing writer, not against a crash of the machine, and a sync would cost more than the whole
// build of a package of a few hundred kilobytes.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "support/file.hpp"
#include "support/io_error.hpp"
#include "support/signal_cleanup.hpp"

namespace brelvane {

// What writing a path replaces: the directory that will hold the new file, as the device and
// inode that identify it whatever path leads there (".", "..", links), and the name in it. Two
// paths that will replace the same file compare equal before either exists.
struct ReplacedName {
  dev_t device;
  ino_t directory;
  std::string name;
  bool operator==(const ReplacedName&) const = default;
};

// The name that `OutputFile::open(path)` would replace, symbolic links followed as it follows
// them (a dangling link leads to the file it would create); nothing for a path written in place
// (a device, a FIFO, one of the process's own streams) or one that cannot be resolved, which
// `open` then reports.
std::optional<ReplacedName> replaced_name(const std::filesystem::path& path);

class OutputFile {
 public:
  // Opens `path` for writing. Fails where creating the path itself would: a missing directory, a
  // file in the path, a directory or a file that may not be written, no permission to add a file
  // to the directory.
  static std::expected<OutputFile, IoError> open(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();  // removes the temporary unless it was published

  int fd() const { return fd_.get(); }

  // The path the file replaces, links resolved; whether it is written in place instead.
  const std::filesystem::path& destination() const { return destination_; }
  bool in_place() const { return !temporary_ && !unnamed_; }

  // Closes the file; a failure means that not every byte written may have arrived. A file
  // written unnamed stays open, without a name, until `publish`.
  std::optional<IoError> close();

  // After `close`: gives a file written unnamed its hidden temporary name, and closes it. Nothing
  // for the others; `publish` does it when it was not done.
  std::optional<IoError> name();

  // After `close`: renames the temporary over the destination. A file written in place needs
  // nothing more.
  std::optional<IoError> publish();

 private:
  OutputFile(UniqueFd fd, std::optional<std::filesystem::path> temporary, std::filesystem::path destination,
             bool unnamed = false)
      : fd_(std::move(fd)), temporary_(std::move(temporary)), destination_(std::move(destination)), unnamed_(unnamed) {}

  std::optional<IoError> name_unnamed();

  UniqueFd fd_;
  std::optional<std::filesystem::path> temporary_;  // none when writing in place, or once published
  std::filesystem::path destination_;               // the path to replace, symbolic links resolved
  bool unnamed_ = false;                            // written as an unnamed file not yet linked
  SignalCleanup cleanup_;                           // the temporary, removed if a signal ends the build
};

}  // namespace brelvane
