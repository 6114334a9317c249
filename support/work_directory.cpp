#include "support/work_directory.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <string>

namespace brelvane {

WorkDirectory::~WorkDirectory() {
  if (path_) remove_tree_at(AT_FDCWD, path_->c_str());
}

std::expected<std::filesystem::path, IoError> WorkDirectory::path() {
  if (path_) return *path_;
  std::string name = (parent_ / "brelvane-XXXXXX").string();
  // No signal between the directory's creation and its registration, which would leave it behind.
  DeferredSignals deferred;
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(IoError::from_errno().at(parent_.native()));
  }
  path_ = name;
  cleanup_ = SignalCleanup(AT_FDCWD, name, SignalCleanup::Kind::Tree);
  return *path_;
}

}  // namespace brelvane
