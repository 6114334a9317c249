// brelvane-inspect: reads a package, checks it against the package rules, and shows what it holds.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "inspect/read_package.hpp"
#include "inspect/report.hpp"
#include "support/failure.hpp"

namespace {

using namespace brelvane;

struct Request {
  std::string path;
  std::size_t tile = 0;
  bool disassemble = false;
  bool json = false;
};

// The report as text, or as one JSON document for scripts.
std::string report(const Request& request, const Application& application, std::size_t bytes,
                   const std::expected<void, PackageError>& valid) {
  if (request.json) {
    std::optional<std::string> error;
    if (!valid) error = valid.error().message();
    nlohmann::json document = package_document(application, request.tile, error);
    document["package"] = request.path;
    document["bytes"] = bytes;
    return document.dump(2) + "\n";
  }
  std::string text = fmt::format("package: {} ({} bytes)\n", request.path, bytes);
  text += package_summary(application);
  if (!application.tiles.empty()) {
    text += "\n" + tile_memory_map(application, request.tile) + tile_differences(application);
    if (request.disassemble) text += "\n" + tile_disassembly(application, request.tile);
  }
  return text + (valid ? "\nvalid\n" : "");
}

int inspect(const Request& request) {
  const std::string& path = request.path;
  const std::size_t tile = request.tile;
  auto file = MappedFile::open(path);
  if (!file) return report_failure(with_context(fmt::format("read {}", path), failure_of(file.error())));
  auto application = read_package(file->bytes());
  if (!application) return report_failure(with_context(fmt::format("read {}", path), failure_of(application.error())));
  if (!application->tiles.empty() && tile >= application->tiles.size()) {
    return report_failure(
        failure_of(fmt::format("--tile {} is beyond the package's {} tiles", tile, application->tiles.size())));
  }

  auto valid = application->validate();
  const std::string text = report(request, *application, file->bytes().size(), valid);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (!valid) return report_failure(failure_of(valid.error()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Check a brelvane package and show what it holds", "brelvane-inspect"};
  app.set_help_flag("-h,--help", "Print help");
  Request request;
  app.add_option("PACKAGE", request.path, "The .ipuexe package to read")->required();
  app.add_option("--tile", request.tile, "The tile (index in the package) to map and disassemble; default the first");
  app.add_flag("--disassemble", request.disassemble, "Disassemble the tile's code segments");
  app.add_flag("--json", request.json, "Print the summary, the tile's map and the differences as one JSON document");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  try {
    return inspect(request);
  } catch (const std::bad_alloc&) {
    return report_failure(failure_of("out of memory"));
  }
}
