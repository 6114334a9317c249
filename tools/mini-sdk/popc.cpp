// The stand-in compiler: `popc --target ipu21 [flags...] SOURCE -o GRAPH_PROGRAM`.
// Assembles SOURCE and writes the graph program only once everything has succeeded, so a failed
// run leaves no output behind. Flags other than --target and -o (such as -O2) are accepted and
// ignored: there is no code generation to tune.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mini-sdk/assembler.hpp"
#include "tools/mini-sdk/elf_writer.hpp"
#include "tools/mini-sdk/files.hpp"
#include "tools/mini-sdk/graph_program.hpp"
#include "tools/mini-sdk/report.hpp"

namespace {

using namespace brelvane::minisdk;

constexpr std::string_view target_name = "ipu21";
constexpr std::string_view usage = "usage: popc --target ipu21 [-O<level>] [flags...] SOURCE -o GRAPH_PROGRAM";

struct Arguments {
  std::string source;
  std::string output;
};

int usage_error(std::string_view problem) { return brelvane::minisdk::usage_error("popc", problem, usage); }
int failure(std::string_view message) { return brelvane::minisdk::failure("popc", message); }

// Returns the arguments or the problem to report with the usage line.
std::expected<Arguments, std::string> parse(const std::vector<std::string_view>& args) {
  std::optional<std::string_view> target;
  std::optional<std::string_view> output;
  std::vector<std::string_view> sources;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--target" || arg == "-o") {
      if (i + 1 == args.size()) return std::unexpected(fmt::format("option '{}' needs a value", arg));
      auto& slot = arg == "-o" ? output : target;
      if (slot) return std::unexpected(fmt::format("option '{}' given more than once", arg));
      slot = args[++i];
    } else if (arg.size() > 1 && arg.starts_with('-')) {
      continue;
    } else {
      sources.push_back(arg);
    }
  }
  if (!target) return std::unexpected("missing --target");
  if (*target != target_name) return std::unexpected(fmt::format("unsupported target '{}'", *target));
  if (sources.empty()) return std::unexpected("missing source file");
  if (sources.size() > 1) return std::unexpected("more than one source file");
  if (!output) return std::unexpected("missing -o");
  return Arguments{std::string(sources[0]), std::string(*output)};
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!arguments) return usage_error(arguments.error());

  auto source = read_whole_file(arguments->source);
  if (!source) return failure(fmt::format("cannot read {}: {}", arguments->source, source.error()));
  const std::string_view text(reinterpret_cast<const char*>(source->data()), source->size());

  auto object = assemble(text, arguments->source);
  if (!object) {
    fmt::print(stderr, "{}\n", object.error().message());
    return 1;
  }
  auto elf = write_object(*object);
  if (!elf) return failure(fmt::format("{}: {}", arguments->source, elf.error()));

  const std::string kernel = std::filesystem::path(arguments->source).stem().string();
  GraphProgram program{std::move(*elf), metadata_json(*object, kernel, target_name)};
  auto written = write_whole_file(arguments->output, encode_graph_program(program));
  if (!written) return failure(fmt::format("cannot write {}: {}", arguments->output, written.error()));
  return 0;
}
