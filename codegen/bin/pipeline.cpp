#include "codegen/bin/pipeline.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "codegen/bin/link_map_text.hpp"
#include "codegen/bin/runtime_link.hpp"
#include "codegen/bin/tile_image.hpp"
#include "codegen/emit.hpp"
#include "device/runtime.hpp"
#include "package/application.hpp"
#include "package/sink.hpp"
#include "support/arena.hpp"
#include "support/checked.hpp"
#include "support/file.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/output_file.hpp"
#include "toolchain/toolchain.hpp"

namespace brelvane {

namespace {

// The failure of a stage that passes its error on unchanged.
template <class T, class E>
Failure failure_of_stage(const std::expected<T, E>& result) {
  return failure_of(result.error());
}

Failure create_failure(const std::filesystem::path& output, const IoError& error) {
  return with_context(fmt::format("create {}", output.string()), failure_of(error));
}

// The link map, written like the package: complete or not at all.
std::expected<void, Failure> write_map(const std::filesystem::path& path, std::span<const std::byte> object,
                                       const std::filesystem::path& source, std::uint32_t program_address,
                                       std::uint32_t program_size) {
  auto map = runtime_link_map(object, program_address);
  if (!map) return std::unexpected(map.error());
  const std::string text = format_link_map(*map, source, program_address, program_size);
  auto output = OutputFile::open(path);
  if (!output) return std::unexpected(create_failure(path, output.error()));
  FdSink sink(output->fd());
  const std::span<const std::byte> buffers[] = {std::as_bytes(std::span(text))};
  if (auto written = sink.write(buffers); !written) {
    return std::unexpected(create_failure(path, IoError{written.error()}));
  }
  if (auto closed = output->close()) return std::unexpected(create_failure(path, *closed));
  if (auto published = output->publish()) return std::unexpected(create_failure(path, *published));
  return {};
}

// Finishes the build's one link for one tile, into `out`; returns the tile's entry.
std::expected<std::uint32_t, Failure> link_tile(const LinkPlan& plan, std::uint32_t physical_tile,
                                                std::uint32_t program_address, std::span<std::byte> out) {
  const auto values = tile_values(physical_tile, program_address);
  if (!values) return std::unexpected(values.error());
  auto entry = plan.link_tile(*values, out);
  if (!entry) return std::unexpected(failure_of(entry.error()));
  return *entry;
}

std::expected<std::string, Failure> build(const Invocation& invocation) {
  const Arguments& arguments = invocation.arguments;
  Toolchain toolchain = Toolchain::from_sdk(arguments.sdk);

  auto artifact = toolchain.compile(invocation.runtime_source, invocation.build_directory, runtime::kernel_name, {});
  if (!artifact) {
    return std::unexpected(
        with_context(fmt::format("compile {}", invocation.runtime_source.string()), failure_of_stage(artifact)));
  }
  auto object = read_file_bytes(artifact->object);
  if (!object) {
    return std::unexpected(with_context(fmt::format("read {}", artifact->object.string()), failure_of_stage(object)));
  }

  // One link for the whole build. The layout does not depend on the external values, so tile 0's
  // values with a placeholder program address tell where the generated program goes on every tile.
  auto plan = plan_runtime(*object);
  if (!plan) return std::unexpected(failure_of_stage(plan));
  std::vector<std::byte> layout_image(plan->image_size());
  auto entry = link_tile(*plan, 0, 0, layout_image);
  if (!entry) return std::unexpected(entry.error());
  auto end = linked_end(plan->segments());
  if (!end) return std::unexpected(end.error());
  auto code_address = align_up(*end, 4);
  if (!code_address) return std::unexpected(code_address.error());
  auto complete = linked_symbol(plan->symbols(), runtime::complete_symbol);
  if (!complete) return std::unexpected(complete.error());

  SymbolTable symbols;
  symbols.emplace(runtime::complete_symbol, *complete);
  CodegenOptions options;
  options.code_address = *code_address;
  options.invocations = 1;
  auto generated = emit(TileProgram{}, symbols, HostProgram{}, options);
  if (!generated) return std::unexpected(failure_of_stage(generated));

  std::optional<std::uint32_t> length = checked_narrow<std::uint32_t>(generated->bytes.size());
  if (!length) return std::unexpected(failure_of("out of range integral type conversion attempted"));
  std::optional<std::uint32_t> code_end = checked_add<std::uint32_t>(*code_address, *length);
  if (!code_end) return std::unexpected(failure_of("generated code address overflow"));
  if (*code_end > tile::executable_end) {
    return std::unexpected(failure_of("generated program does not fit IPU21 executable memory"));
  }

  // Every tile's runtime goes into one arena, where the package record views it until written.
  const std::size_t stride = (plan->image_size() + 63) / 64 * 64;
  const Arena arena(checked_mul<std::size_t>(stride, arguments.tiles).value_or(SIZE_MAX));
  Application application;
  application.tiles.reserve(arguments.tiles);
  for (std::uint32_t physical_tile = 0; physical_tile < arguments.tiles; ++physical_tile) {
    const std::span<std::byte> runtime = arena.bytes().subspan(physical_tile * stride, plan->image_size());
    auto tile_entry = link_tile(*plan, physical_tile, *code_address, runtime);
    if (!tile_entry) return std::unexpected(tile_entry.error());
    auto image = build_tile(physical_tile, *tile_entry, plan->segments(), runtime, *code_address, generated->bytes);
    if (!image) return std::unexpected(std::move(image.error()));
    // Every tile has the same layout: one that fails validation is reported now, not after all
    // tiles are built.
    if (physical_tile == 0) {
      if (auto valid = validate_tile(*image); !valid) return std::unexpected(failure_of_stage(valid));
    }
    application.tiles.push_back(std::move(*image));
  }
  application.outputs.push_back(completion_binding());
  application.entry_points.push_back(run_entry_point());

  if (auto valid = application.validate(); !valid) return std::unexpected(failure_of_stage(valid));

  if (invocation.map) {
    auto written = write_map(*invocation.map, *object, invocation.runtime_source, *code_address, *length);
    if (!written) return std::unexpected(written.error());
  }

  // The previous package stays in place until the new one is complete: a failure from here on
  // leaves OUTPUT as it was.
  auto output = OutputFile::open(arguments.output);
  if (!output) return std::unexpected(create_failure(arguments.output, output.error()));
  FdSink sink(output->fd());
  if (auto written = application.write(sink); !written) return std::unexpected(failure_of_stage(written));
  if (auto closed = output->close()) {
    // The kernel may report a failed write-back only here; the package is then not complete,
    // which is reported like a failed write.
    return std::unexpected(failure_of(PackageError(CapnpError{closed->message()})));
  }
  if (auto published = output->publish()) return std::unexpected(create_failure(arguments.output, *published));

  return fmt::format("package={} tiles={} entry=0x{:x} program=0x{:x} completion=0x{:x}\n", arguments.output.string(),
                     arguments.tiles, *entry, *code_address, tile::completion_address);
}

}  // namespace

int run_pipeline(const Invocation& invocation) {
  if (invocation.verbosity > 0) {
    set_log_sink(standard_error_sink(), invocation.verbosity > 1 ? LogLevel::Debug : LogLevel::Info);
  }
  auto summary = build(invocation);
  if (!summary) return report_failure(summary.error());
  std::fwrite(summary->data(), 1, summary->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace brelvane
