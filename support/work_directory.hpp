#pragma once
// A private work directory for one build, made only when something needs it: a new directory with
// a unique name and mode 0700 under the system temporary directory, which no other user can enter
// or replace. It is removed with everything in it when the build ends, and on SIGINT, SIGTERM or
// SIGHUP (support/signal_cleanup.hpp).

#include <expected>
#include <filesystem>
#include <optional>

#include "support/io_error.hpp"
#include "support/signal_cleanup.hpp"

namespace brelvane {

class WorkDirectory {
 public:
  // Nothing is made yet; `parent` is where the directory will be made.
  explicit WorkDirectory(std::filesystem::path parent) : parent_(std::move(parent)) {}
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  ~WorkDirectory();

  // The directory, made on the first call. An error names the parent it could not be made in.
  std::expected<std::filesystem::path, IoError> path();

  // Whether the directory has been made (and not yet removed).
  bool made() const { return path_.has_value(); }

 private:
  std::filesystem::path parent_;
  std::optional<std::filesystem::path> path_;
  SignalCleanup cleanup_;
};

}  // namespace brelvane
