#pragma once
// The command line of brelvane: parsing into `Arguments`, the tile-count rule, and the two paths
// the build derives besides those given (the runtime source and the temporary directory).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "support/failure.hpp"
#include "toolchain/cache_settings.hpp"

namespace brelvane {

struct Arguments {
  std::filesystem::path output;
  std::filesystem::path sdk;
  std::uint32_t tiles = 1472;
  std::optional<std::filesystem::path> runtime_source;
};

struct Invocation {
  Arguments arguments;
  std::filesystem::path runtime_source;
  // The system temporary directory, where a build that needs a work directory makes a private one.
  std::filesystem::path temporary_directory;
  // How many times -v was given: 1 shows the build's INFO events on standard error, 2 or more
  // the DEBUG events (the link stages) too.
  unsigned verbosity = 0;
  // Where to write the link map, when asked.
  std::optional<std::filesystem::path> map;
  // The kernel cache's settings, from the environment.
  CacheSettings cache;
};

// Help, version (status 0) or a usage error (status 2), already printed by the parser; help or
// version that could not be written is a Failure instead.
struct EarlyExit {
  int status;
};

using ParseOutcome = std::variant<Invocation, EarlyExit, Failure>;

// Parses the command line, applies the tile-count rule, derives the two paths and reads the
// cache's settings: the one place where the build reads its environment. Touches neither the SDK
// nor the file system.
ParseOutcome parse_and_check(int argc, const char* const* argv);

// The message of the tile-count rule.
std::string tile_count_message();

}  // namespace brelvane
