// brelvane-inspect: reads a package, checks it against the package rules and the device's needs,
// and shows what it holds; with --diff, shows what differs between two packages.

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "inspect/device_checks.hpp"
#include "inspect/diff.hpp"
#include "inspect/html_page.hpp"
#include "inspect/inspection.hpp"
#include "inspect/read_package.hpp"
#include "inspect/run_report.hpp"
#include "support/decimal.hpp"
#include "support/escape.hpp"
#include "support/failure.hpp"
#include "support/standard_streams.hpp"

namespace {

using namespace brelvane;

struct Request {
  std::string path;
  std::string tile = "0";
  bool disassemble = false;
  bool json = false;
  std::optional<std::string> other;  // --diff OTHER
  std::string max = "20";
  bool run = false;
  std::string steps = "1000000";
  std::optional<std::string> html;  // --html FILE
};

// Exit statuses of --diff, as cmp and diff have them.
constexpr int diff_same = 0;
constexpr int diff_differ = 1;
constexpr int diff_trouble = 2;

// Messages name paths and names from the package: the report escapes them as every program's does.
int report(const Failure& failure) { return report_failure(failure); }

Failure write_failure(const IoError& error) { return with_context("write the report", failure_of(error)); }

// A package's bytes and the record that views them.
struct LoadedPackage {
  PackageFile file;
  Application application;
};

std::expected<LoadedPackage, Failure> load(const std::string& path) {
  auto file = PackageFile::read(path);
  if (!file) return std::unexpected(with_context(fmt::format("read {}", path), failure_of(file.error())));
  auto application = read_package(file->bytes());
  if (!application) {
    return std::unexpected(with_context(fmt::format("read {}", path), failure_of(application.error())));
  }
  return LoadedPackage{std::move(*file), std::move(*application)};
}

Failure device_failure(const std::vector<DeviceCheck>& checks) {
  constexpr std::size_t shown = 10;
  Failure failure{"", {}};
  std::size_t failed = 0;
  for (const DeviceCheck& check : checks) {
    if (check.severity != DeviceCheck::Severity::Failure) continue;
    if (++failed <= shown) failure.causes.push_back(check.message);
  }
  if (failed > shown) failure.causes.push_back(fmt::format("and {} more", failed - shown));
  failure.message = fmt::format("the package fails {} device check{}", failed, failed == 1 ? "" : "s");
  return failure;
}

// What the package's rules and the device checks find, said before a run and ending it with 1: as
// for plain inspection, a package that breaks them is not one a device would run.
std::optional<Failure> package_failure(const std::expected<void, PackageError>& valid,
                                       const std::vector<DeviceCheck>& checks) {
  if (!valid) return failure_of(valid.error());
  if (any_failure(checks)) return device_failure(checks);
  return std::nullopt;
}

std::optional<Failure> package_failure(const Application& application) {
  return package_failure(application.validate(), check_device(application));
}

int inspect(const Request& request) {
  auto package = load(request.path);
  if (!package) return report(package.error());
  const Application& application = package->application;
  const std::size_t tile = *parse_decimal_u32(request.tile);
  if (!application.tiles.empty() && tile >= application.tiles.size()) {
    return report(
        failure_of(fmt::format("--tile {} is beyond the package's {} tiles", tile, application.tiles.size())));
  }
  const auto valid = application.validate();
  const std::vector<DeviceCheck> checks = check_device(application);
  const Inspection inspection{application, request.path, package->file.bytes().size(), tile, request.disassemble,
                              valid,       checks};
  const std::string text = request.json ? inspection_json(inspection) : inspection_text(inspection);
  if (auto written = write_standard_output(text); !written) return report(write_failure(written.error()));
  if (auto failure = package_failure(valid, checks)) return report(*failure);
  return 0;
}

int diff(const Request& request) {
  auto before = load(*request.other);
  if (!before) {
    report(before.error());
    return diff_trouble;
  }
  auto after = load(request.path);
  if (!after) {
    report(after.error());
    return diff_trouble;
  }
  const std::size_t max = *parse_decimal_u32(request.max);
  const PackageDiff difference = diff_packages(before->application, after->application, max);
  const std::string text = request.json ? json_text(diff_document(difference, max)) : diff_text(difference, max);
  if (auto written = write_standard_output(text); !written) {
    report(write_failure(written.error()));
    return diff_trouble;
  }
  return difference.same() ? diff_same : diff_differ;
}

// --run: every tile (or the one --tile names, traced) on the host model; 0 when the package
// passes its checks and every tile completed. The report, and the trace as it is made, go out
// through one output that stops the run at its first failed write.
int run(const Request& request, bool one_tile) {
  auto package = load(request.path);
  if (!package) return report(package.error());
  const Application& application = package->application;
  RunOptions options{*parse_decimal_u32(request.steps), std::nullopt};
  if (one_tile) options.tile = *parse_decimal_u32(request.tile);
  if (options.tile && *options.tile >= application.tiles.size()) {
    return report(
        failure_of(fmt::format("--tile {} is beyond the package's {} tiles", *options.tile, application.tiles.size())));
  }
  const std::optional<Failure> problem = package_failure(application);
  std::vector<std::string> problems;
  if (problem) {
    problems.push_back(problem->message);
    problems.insert(problems.end(), problem->causes.begin(), problem->causes.end());
  }
  ReportOutput out(write_standard_output);
  JsonObjectWriter document(out);
  TraceWriter trace(out, request.json ? &document : nullptr);
  if (request.json) {
    document.member("problems", problems);
    if (options.tile) document.open_array("trace");
  } else {
    out.add(problems_text(problems));
  }
  const PackageRun result = run_package(application, options, options.tile ? &trace : nullptr);
  if (request.json) {
    if (options.tile) document.close_array();
    write_run_document(document, result);
  } else {
    out.add(run_text(result));
  }
  if (!out.flush()) return report(write_failure(*out.failure()));
  if (problem) return report(*problem);
  return result.all_completed() ? 0 : 1;
}

// --html: the page of the package, of its run or of the diff, in place of the report; the exit
// status as the report's, and what the package's rules and the device checks find said as the
// report says it.
int page(const Request& request) {
  const int trouble = request.other ? diff_trouble : 1;
  std::optional<LoadedPackage> other;
  if (request.other) {
    auto loaded = load(*request.other);
    if (!loaded) {
      report(loaded.error());
      return trouble;
    }
    other.emplace(std::move(*loaded));
  }
  auto package = load(request.path);
  if (!package) {
    report(package.error());
    return trouble;
  }
  const Application& application = package->application;
  const auto valid = application.validate();
  const std::vector<DeviceCheck> checks = check_device(application);
  PageInputs inputs{application, request.path, valid, checks, nullptr, nullptr, {}, nullptr};
  std::optional<PackageRun> result;
  if (request.run)
    inputs.run = &result.emplace(run_package(application, RunOptions{*parse_decimal_u32(request.steps), std::nullopt}));
  std::optional<PackageDiff> difference;
  std::vector<std::filesystem::path> read{request.path};
  if (other) {
    difference = diff_packages(other->application, application, *parse_decimal_u32(request.max));
    inputs.other = &other->application;
    inputs.other_path = *request.other;
    inputs.diff = &*difference;
    read.emplace_back(*request.other);
  }
  if (auto written = write_page(*request.html, inputs, read); !written) {
    report(written.error());
    return trouble;
  }
  if (difference) return difference->same() ? diff_same : diff_differ;
  if (const std::optional<Failure> problem = package_failure(valid, checks)) return report(*problem);
  return !result || result->all_completed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is taken by /dev/null for reading only, on which the report's write
  // fails.
  if (auto streams = open_standard_streams(); !streams) return report_failure(streams.error());
  CLI::App app{"Check a brelvane package and show what it holds, or what differs between two", "brelvane-inspect"};
  app.formatter(std::make_shared<cli::HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help");
  Request request;
  app.add_option("PACKAGE", request.path, "The .ipuexe package to read")->required();
  auto* diff_option = app.add_option("--diff", request.other,
                                     "Show what differs from OTHER to PACKAGE; exit 0 when "
                                     "they are the same, 1 when they differ, 2 on trouble")
                          ->type_name("OTHER");
  app.add_option("--max", request.max, "With --diff: list at most N of each kind of difference [default: 20]")
      ->type_name("N")
      ->check(cli::decimal_u32)
      ->needs(diff_option);
  app.add_option("--tile", request.tile,
                 "The tile (index in the package) to map and disassemble, or with --run to run alone and trace; "
                 "default the first")
      ->type_name("N")
      ->check(cli::decimal_u32)
      ->excludes(diff_option);
  auto* tile_option = app.get_option("--tile");
  auto* disassemble_option =
      app.add_flag("--disassemble", request.disassemble, "Disassemble the tile's code segments")->excludes(diff_option);
  auto* run_option = app.add_flag("--run", request.run,
                                  "Run every tile on the host model and report how each ended; exit 0 when "
                                  "every tile completed, 1 otherwise")
                         ->excludes(diff_option)
                         ->excludes(disassemble_option);
  app.add_option("--steps", request.steps, "With --run: the step budget of each tile [default: 1000000]")
      ->type_name("N")
      ->check(cli::decimal_u32)
      ->needs(run_option);
  auto* json_option = app.add_flag("--json", request.json, "Print the report as one JSON document");
  app.add_option("--html", request.html,
                 "Write the package, its run or the diff as one self-contained HTML page to FILE instead of the "
                 "report")
      ->type_name("FILE")
      ->excludes(json_option)
      ->excludes(tile_option)
      ->excludes(disassemble_option);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help written by us rather than at exit, where a failed write would pass unseen.
    std::ostringstream text;
    if (app.exit(error, text, std::cerr) != 0) return 2;
    if (auto written = write_standard_output(text.str()); !written) {
      return report(with_context("write to standard output", failure_of(written.error())));
    }
    return 0;
  }
  try {
    if (request.html) return page(request);
    if (request.run) return run(request, tile_option->count() > 0);
    return request.other ? diff(request) : inspect(request);
  } catch (const std::bad_alloc&) {
    report(failure_of("out of memory"));
    return request.other ? diff_trouble : 1;
  }
}
