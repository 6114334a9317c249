#include "codegen/bin/command_line.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>

#include "cli/options.hpp"
#include "support/decimal.hpp"
#include "support/standard_streams.hpp"
#include "support/tile_memory.hpp"
#include "support/work_directory.hpp"

#if !defined(BRELVANE_BIN_SOURCE_DIR) || !defined(BRELVANE_BIN_BINARY_DIR)
#error "BRELVANE_BIN_SOURCE_DIR and BRELVANE_BIN_BINARY_DIR must name the command's source and build directories"
#endif

namespace brelvane {

namespace {

constexpr std::string_view program_name = "brelvane";
constexpr std::string_view description = "Build a minimal IPU21 package that starts every tile and records completion";
constexpr std::string_view version_text = "brelvane 0.1.0";
constexpr std::string_view usage_line = "Usage: brelvane [OPTIONS] --sdk <SDK> <OUTPUT>";

// Where the runtime comes from when --runtime-source is not given: a command run from its build
// tree compiles the source tree's (the path joined without resolving "..", naming the tree as it
// was when built); an installed one (<prefix>/bin/brelvane) the runtime installed beside it,
// <prefix>/share/brelvane/static_runtime.S. A binary that is neither, copied elsewhere, has no
// runtime of its own: it fails naming what it tried rather than compile a source tree's by chance.
std::expected<std::filesystem::path, Failure> built_in_runtime_source() {
  std::error_code unreadable;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  const std::filesystem::path source_tree =
      std::filesystem::path(BRELVANE_BIN_SOURCE_DIR) / "../../device/static_runtime.S";
  if (!unreadable && executable.parent_path() == BRELVANE_BIN_BINARY_DIR) return source_tree;
  const std::filesystem::path installed = executable.parent_path().parent_path() / "share/brelvane/static_runtime.S";
  std::error_code missing;
  if (!unreadable && std::filesystem::is_regular_file(installed, missing)) return installed;
  return std::unexpected(failure_of(fmt::format(
      "no static runtime for {}: {} is not there and the program is not the one built in {}; give --runtime-source",
      unreadable ? std::string("/proc/self/exe") : executable.string(), installed.string(), BRELVANE_BIN_BINARY_DIR)));
}

// The values the command line gives, as the parser fills them in.
struct GivenOptions {
  std::string output;
  std::string sdk;
  std::string tiles = "1472";
  std::string runtime_source;
  std::string map;
  unsigned verbosity = 0;
  CLI::Option* runtime_option = nullptr;
  CLI::Option* map_option = nullptr;
};

// The options, in the order the help lists them, filling in `given`.
void declare_options(CLI::App& app, GivenOptions& given) {
  app.add_option("OUTPUT", given.output, "Destination `.ipuexe` package")
      ->required()
      ->type_name("<OUTPUT>")
      ->check(cli::non_empty_path);
  app.add_option("--sdk", given.sdk,
                 "Poplar SDK root containing bin/popc and bin/pop-objdump [env: POPLAR_SDK_ENABLED]")
      ->required()
      ->envname("POPLAR_SDK_ENABLED")
      ->type_name("<SDK>")
      ->check(cli::non_empty_path);
  app.add_option("--tiles", given.tiles, "Number of consecutive physical tiles to include [default: 1472]")
      ->type_name("<TILES>")
      ->check(cli::decimal_u32);
  given.runtime_option =
      app.add_option("--runtime-source", given.runtime_source, "Override the retained static runtime assembly source")
          ->type_name("<RUNTIME_SOURCE>")
          ->check(cli::non_empty_path);
  given.map_option = app.add_option("--map", given.map, "Write a link map of the runtime to FILE")
                         ->type_name("<FILE>")
                         ->check(cli::non_empty_path);
  app.add_flag("-v,--verbose", given.verbosity, "Print build events on standard error; -vv adds the link stages");
}

// The invocation the parsed values describe, after the tile-count rule.
ParseOutcome invocation_of(const GivenOptions& given) {
  Invocation invocation;
  invocation.arguments.output = given.output;
  invocation.arguments.sdk = given.sdk;
  invocation.arguments.tiles = *parse_decimal_u32(given.tiles);
  if (given.runtime_option->count() > 0) invocation.arguments.runtime_source = given.runtime_source;

  std::uint32_t count = invocation.arguments.tiles;
  if (count == 0 || count % tile::tile_count_step != 0 || count > tile::max_tiles) {
    return failure_of(tile_count_message());
  }

  if (invocation.arguments.runtime_source) {
    invocation.runtime_source = *invocation.arguments.runtime_source;
  } else {
    auto built_in = built_in_runtime_source();
    if (!built_in) return std::move(built_in.error());
    invocation.runtime_source = *built_in;
  }
  invocation.temporary_directory = temporary_directory(cli::environment_variable);
  auto cache = read_cache_settings(cli::environment_variable);
  if (!cache) return failure_of(cache.error());
  invocation.cache = std::move(*cache);
  invocation.verbosity = given.verbosity;
  if (given.map_option->count() > 0) invocation.map = given.map;
  return invocation;
}

}  // namespace

std::string tile_count_message() {
  return fmt::format("--tiles must be a nonzero multiple of {} and at most {}", tile::tile_count_step, tile::max_tiles);
}

ParseOutcome parse_and_check(int argc, const char* const* argv) {
  CLI::App app{std::string(description), std::string(program_name)};
  app.formatter(std::make_shared<cli::HelpFormatter>(std::string(usage_line)));
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(version_text), "Print version");
  GivenOptions given;
  declare_options(app, given);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    // Help or version, written by us rather than at exit, where a failed write would pass unseen.
    std::ostringstream text;
    app.exit(success, text, std::cerr);
    if (auto written = write_standard_output(text.str()); !written) {
      return with_context("write to standard output", failure_of(written.error()));
    }
    return EarlyExit{0};
  } catch (const CLI::ParseError& error) {
    std::cerr << "error: " << error.what() << "\n\n" << usage_line << "\n\nFor more information, try '--help'.\n";
    return EarlyExit{2};
  }
  return invocation_of(given);
}

}  // namespace brelvane
