// The stand-in object tool: `pop-objdump extract ipu21 GRAPH_PROGRAM` writes the graph program's
// ELF object to standard output, `pop-objdump metadata ipu21 GRAPH_PROGRAM` its metadata (JSON).

#include <fmt/format.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "tools/mini-sdk/files.hpp"
#include "tools/mini-sdk/graph_program.hpp"
#include "tools/mini-sdk/report.hpp"

namespace {

using namespace brelvane::minisdk;

constexpr std::string_view usage = "usage: pop-objdump (extract | metadata) ipu21 GRAPH_PROGRAM";

// The qualified name is needed: inside this namespace a plain usage_error would find only this
// one-argument wrapper, which hides the three-argument function.
int usage_error(std::string_view problem) { return brelvane::minisdk::usage_error("pop-objdump", problem, usage); }
int failure(std::string_view message) { return brelvane::minisdk::failure("pop-objdump", message); }

}  // namespace

int main(int argc, char** argv) {
  // The count includes the program's own name, so 4 means exactly three arguments.
  if (argc != 4) return usage_error("expected a command, a target and a graph program");
  const std::string_view command = argv[1];
  const std::string_view target = argv[2];
  const std::string path = argv[3];
  // Command and target are checked before the file is opened, so a wrong call ends with status 2
  // whether or not the file exists.
  if (command != "extract" && command != "metadata") return usage_error(fmt::format("unknown command '{}'", command));
  if (target != "ipu21") return usage_error(fmt::format("unsupported target '{}'", target));

  auto bytes = read_whole_file(path);
  if (!bytes) return failure(fmt::format("cannot read {}: {}", path, bytes.error()));
  auto program = decode_graph_program(*bytes);
  if (!program) return failure(fmt::format("{}: {}", path, program.error()));

  // The command is one of two by now, so anything but "extract" means the metadata. Both branches
  // give a view into the decoded program, which must stay alive until the write is done.
  auto output = command == "extract"
                    ? std::span<const std::byte>(program->object)
                    : std::as_bytes(std::span<const char>(program->metadata.data(), program->metadata.size()));
  if (auto written = write_stream(stdout, output); !written)
    return failure(fmt::format("cannot write standard output: {}", written.error()));
  return 0;
}
