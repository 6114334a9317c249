#pragma once
// An operating-system I/O error, displayed with the system's own message, or with a text of ours
// where the system has no error to give (a directory we refuse to trust, for example).

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brelvane {

struct IoError {
  std::error_code code;
  std::string text = {};

  static IoError from_errno(int error = errno) { return IoError{std::error_code(error, std::generic_category())}; }

  std::string message() const { return text.empty() ? code.message() : text; }
  // The same error about `path`: "<path>: <message>".
  IoError at(std::string_view path) const { return IoError{code, std::string(path) + ": " + message()}; }
  std::vector<std::string> causes() const { return {}; }
};

}  // namespace brelvane
