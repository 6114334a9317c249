#pragma once
// The inspector's report of one package: the summary, the map of one tile, where tiles differ,
// optionally the tile's code, the result of the package rules and the device checks; as text, or
// as one JSON document for scripts. Text taken from the package is escaped in the text report; in
// JSON, bytes that are not UTF-8 become U+FFFD.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/device_checks.hpp"
#include "package/application.hpp"

namespace brelvane {

struct Inspection {
  const Application& application;
  std::string_view path;
  std::size_t bytes;
  std::size_t tile;  // an index in `application.tiles`, or 0 when it has none
  bool disassemble;
  const std::expected<void, PackageError>& valid;
  const std::vector<DeviceCheck>& checks;
};

std::string inspection_text(const Inspection& inspection);
std::string inspection_json(const Inspection& inspection);

// A JSON document as the inspector prints it: indented, any text that is not UTF-8 replaced.
std::string json_text(const nlohmann::json& document);

}  // namespace brelvane
