#pragma once
// The environment as a program's inputs: a lookup that the command line makes from the process's
// environment and everything below it receives, so that no library reads the environment itself
// and a test gives its values without setting any.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brelvane {

// The value of an environment variable, or nothing when it is absent (an empty value is set).
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The system temporary directory: TMPDIR when it is set, otherwise /tmp.
inline std::filesystem::path temporary_directory(const EnvironmentLookup& lookup) {
  return lookup("TMPDIR").value_or("/tmp");
}

}  // namespace brelvane
