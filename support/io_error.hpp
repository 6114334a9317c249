#pragma once
// An operating-system I/O error, displayed with the system's own message.

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace brelvane {

struct IoError {
  std::error_code code;

  static IoError from_errno(int error = errno) { return IoError{std::error_code(error, std::generic_category())}; }

  std::string message() const { return code.message(); }
  std::vector<std::string> causes() const { return {}; }
};

}  // namespace brelvane
