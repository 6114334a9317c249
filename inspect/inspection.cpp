/*
 * Renders one package, already read and checked, either as a text report or as an indented JSON
 * document. Both forms read the same Inspection record, so the package rules and device checks are
 * not run again here.
 */
#include "inspect/inspection.hpp"

#include <fmt/format.h>

#include <optional>

#include "inspect/report.hpp"
#include "support/escape.hpp"

namespace brelvane {

namespace {

// The list holds findings rather than one entry per check made, so an empty one reads as all
// passed.
std::string checks_text(const std::vector<DeviceCheck>& checks) {
  if (checks.empty()) return "device checks: all passed\n";
  std::string text = "device checks:\n";
  for (const DeviceCheck& check : checks) {
    text += fmt::format("  {}: {}\n", severity_name(check.severity), escaped(check.message));
  }
  return text;
}

}  // namespace

std::string inspection_text(const Inspection& inspection) {
  const Application& application = inspection.application;
  std::string text = fmt::format("package: {} ({} bytes)\n", escaped(inspection.path), inspection.bytes);
  text += package_summary(application);
  // With no tiles the index is 0 and names nothing, so everything that would look up a tile is
  // skipped.
  if (!application.tiles.empty()) {
    text += fmt::format("\n{}{}", tile_memory_map(application, inspection.tile), tile_differences(application));
    if (inspection.disassemble) text += fmt::format("\n{}", tile_disassembly(application, inspection.tile));
  }
  text += fmt::format("\n{}", checks_text(inspection.checks));
  return text + (inspection.valid && !any_failure(inspection.checks) ? "\nvalid\n" : "");
}

std::string inspection_json(const Inspection& inspection) {
  std::optional<std::string> error;
  if (!inspection.valid) error = inspection.valid.error().message();
  nlohmann::json document = package_document(inspection.application, inspection.tile, error);
  document["package"] = inspection.path;
  document["bytes"] = inspection.bytes;
  document["checks"] = nlohmann::json::array();
  for (const DeviceCheck& check : inspection.checks) {
    document["checks"].push_back(
        {{"severity", severity_name(check.severity)}, {"check", check.check}, {"message", check.message}});
  }
  // Speaks of the device checks alone; a broken package rule reaches the document through `error`
  // above.
  document["device_ready"] = !any_failure(inspection.checks);
  return json_text(document);
}

std::string json_text(const nlohmann::json& document) {
  // The library's default handler throws on text that is not UTF-8, which a path may well hold.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace brelvane
