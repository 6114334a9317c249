// brelvane-inspect: reads a package, checks it against the package rules, and shows what it holds.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include "inspect/read_package.hpp"
#include "inspect/report.hpp"
#include "support/failure.hpp"

namespace {

using namespace brelvane;

int inspect(const std::string& path, std::size_t tile, bool disassemble) {
  auto file = MappedFile::open(path);
  if (!file) return report_failure(with_context(fmt::format("read {}", path), failure_of(file.error())));
  auto application = read_package(file->bytes());
  if (!application) return report_failure(with_context(fmt::format("read {}", path), failure_of(application.error())));
  if (!application->tiles.empty() && tile >= application->tiles.size()) {
    return report_failure(
        failure_of(fmt::format("--tile {} is beyond the package's {} tiles", tile, application->tiles.size())));
  }

  std::string text = fmt::format("package: {} ({} bytes)\n", path, file->bytes().size());
  text += package_summary(*application);
  if (!application->tiles.empty()) {
    text += "\n" + tile_memory_map(*application, tile) + tile_differences(*application);
    if (disassemble) text += "\n" + tile_disassembly(*application, tile);
  }
  auto valid = application->validate();
  text += valid ? "\nvalid\n" : "";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (!valid) return report_failure(failure_of(valid.error()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Check a brelvane package and show what it holds", "brelvane-inspect"};
  app.set_help_flag("-h,--help", "Print help");
  std::string path;
  std::size_t tile = 0;
  bool disassemble = false;
  app.add_option("PACKAGE", path, "The .ipuexe package to read")->required();
  app.add_option("--tile", tile, "The tile (index in the package) to map and disassemble; default the first");
  app.add_flag("--disassemble", disassemble, "Disassemble the tile's code segments");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  try {
    return inspect(path, tile, disassemble);
  } catch (const std::bad_alloc&) {
    return report_failure(failure_of("out of memory"));
  }
}
