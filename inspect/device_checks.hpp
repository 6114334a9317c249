#pragma once
// Checks of what the device needs beyond the package rules: the rules keep a record consistent,
// but a package that passes them may still not load or run on an IPU21 (a tile the processor does
// not have, an entry point in no code). These answer "will this load and run"; each failure has
// its own message, and what is legal but unusual is reported as information.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package/application.hpp"

namespace brelvane {

struct DeviceCheck {
  enum class Severity { Failure, Information };
  Severity severity;
  std::string_view check;  // the check's short name, the same for every finding of it
  std::string message;     // may hold names taken from the package, unescaped
};

// Every finding, in order: tile by tile (physical tile, entry point, executable memory, diagnostic
// area), then the entry points, then the information.
std::vector<DeviceCheck> check_device(const Application& application);

bool any_failure(const std::vector<DeviceCheck>& checks);

// True when the word at `address` lies whole inside one of the tile's code segments, up to the
// segment's memory size, since the loader fills the bytes beyond its data: what a tile may execute.
bool word_in_code(const TileImage& tile, std::uint32_t address);

std::string_view severity_name(DeviceCheck::Severity severity);

}  // namespace brelvane
