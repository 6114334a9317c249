#pragma once
// What a build writes, and the rules that keep it from destroying what it reads: no output may be
// one of its inputs, package and map are published together, and the summary line says where the
// package went without ever mixing with it.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/failure.hpp"
#include "support/output_file.hpp"

namespace brelvane {

// A file the build reads, and what it is to the build ("the runtime source").
struct BuildInput {
  std::string_view role;
  std::filesystem::path path;
};

// Fails when `output` (shown as `label`: "OUTPUT" or "--map") is the same file as an input,
// through whatever links: "OUTPUT a.S is the runtime source a.S". An output that does not exist
// yet, or that is written in place (a device, a pipe), replaces nothing and passes.
std::expected<void, Failure> check_not_an_input(std::string_view label, const std::filesystem::path& output,
                                                std::span<const BuildInput> inputs);

// Fails when OUTPUT and the map will replace the same file, though neither exists yet: the same
// name in the same directory, reached through whatever path or link. Two names of one existing
// file are found by `check_not_an_input`.
std::expected<void, Failure> check_not_the_same(const std::filesystem::path& output, const std::filesystem::path& map);

// The package and the map, complete and closed, waiting to replace their destinations.
struct PendingOutputs {
  OutputFile package;
  std::optional<OutputFile> map;
  std::filesystem::path package_path;
  std::optional<std::filesystem::path> map_path;
  bool package_on_standard_output = false;  // the package is what standard output carries

  // Renames both into place, the package first, under a lock on the package's directory that
  // other builds of a pair take too; until then their destinations are untouched.
  std::expected<void, Failure> publish();
};

// The summary line; OUTPUT is shown as an event field's value is (`quote_value`), so that the
// line stays one line of true fields and the path reads back to its bytes.
std::string summary_line(const std::filesystem::path& output, std::uint32_t tiles, std::uint32_t entry,
                         std::uint32_t program);

// Writes the summary to standard output, or to standard error when the package goes to standard
// output, then publishes the outputs. A summary that cannot be written fails the build before
// anything is replaced (`output_closed`: standard output was closed when the process started).
std::expected<void, Failure> finish(PendingOutputs& outputs, std::string_view summary, bool output_closed);

}  // namespace brelvane
