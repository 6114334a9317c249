#pragma once
// The inspector's picture of a package: one self-contained HTML page. At the top the summary (tiles,
// entry, program, completion, bindings, the package rules, the device checks, a run's totals); then
// every tile in physical order as an SVG grid the program writes, coloured by one measure at a
// time (memory used, run status, differs), chosen with radio buttons and CSS alone so that the
// grid and its legend read the same with scripts off; then one tile in detail, chosen by its link
// (mouse, keyboard or a #tile-N fragment). The detail's values are a JSON block the program
// writes; a small inline script only places them. A Content-Security-Policy allows that script and
// the style by their SHA-256 hashes and forbids every fetch, so the page works from file://
// offline. Names from the package or the command line are escaped as the inspector escapes them
// everywhere, then for HTML. The same inputs give the same bytes.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/device_checks.hpp"
#include "inspect/diff.hpp"
#include "inspect/run_report.hpp"
#include "package/application.hpp"
#include "support/failure.hpp"

namespace brelvane {

struct PageInputs {
  const Application& application;  // the package shown: PACKAGE
  std::string_view path;
  const std::expected<void, PackageError>& valid;
  const std::vector<DeviceCheck>& checks;
  const PackageRun* run = nullptr;  // with --run
  // With --diff: the other package and what differs from it to `application`.
  const Application* other = nullptr;
  std::string_view other_path;
  const PackageDiff* diff = nullptr;
};

// `text` with &, <, >, " and ' as character references.
std::string html_escaped(std::string_view text);

// Writes the page of `page` to `path` as every output of the tools is written (a complete file or
// the old one), a piece at a time as it is made; refuses a path that is, or replaces, one of
// `inputs`.
std::expected<void, Failure> write_page(const std::filesystem::path& path, const PageInputs& page,
                                        std::span<const std::filesystem::path> inputs);

}  // namespace brelvane
