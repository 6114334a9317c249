#include "codegen/bin/pipeline.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <concepts>
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <utility>

#include "codegen/bin/link_map_text.hpp"
#include "codegen/bin/outputs.hpp"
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
#include "support/signal_cleanup.hpp"
#include "support/work_directory.hpp"
#include "toolchain/toolchain.hpp"

namespace brelvane {

namespace {

// The error of a failed stage, passed on as the pipeline's failure: a Failure as it is, any other
// error type as its message and causes.
template <class T, class E>
std::unexpected<Failure> pass_on(std::expected<T, E>& result) {
  if constexpr (std::same_as<E, Failure>) {
    return std::unexpected(std::move(result.error()));
  } else {
    return std::unexpected(failure_of(result.error()));
  }
}

// The same beneath a context message ("compile {}", "read {}").
template <class T, class E>
std::unexpected<Failure> pass_on(std::expected<T, E>& result, std::string context) {
  return std::unexpected(with_context(std::move(context), std::move(pass_on(result).error())));
}

// A failure to create `output`, passed on like a failed stage's.
std::unexpected<Failure> create_failure(const std::filesystem::path& output, const IoError& error) {
  return std::unexpected(with_context(fmt::format("create {}", output.string()), failure_of(error)));
}

// The link map, complete and closed in its temporary, published with the package.
std::expected<OutputFile, Failure> write_map(const std::filesystem::path& path, const LinkPlan& plan,
                                             const std::filesystem::path& source, std::uint32_t program_address,
                                             std::uint32_t program_size) {
  auto map = runtime_link_map(plan, program_address);
  if (!map) return pass_on(map);
  const std::string text = format_link_map(*map, source, program_address, program_size);
  auto output = OutputFile::open(path);
  if (!output) return create_failure(path, output.error());
  FdSink sink(output->fd());
  const std::span<const std::byte> buffers[] = {std::as_bytes(std::span(text))};
  if (auto written = sink.write(buffers); !written) {
    return create_failure(path, IoError{written.error()});
  }
  if (auto closed = output->close()) return create_failure(path, *closed);
  return std::move(*output);
}

// Where the runtime and the generated program lie on every tile.
struct TileLayout {
  RuntimeLayout runtime;
  std::vector<std::byte> program;
};

std::expected<TileLayout, Failure> lay_out_tiles(std::span<const std::byte> object) {
  auto runtime = lay_out_runtime(object);
  if (!runtime) return pass_on(runtime);

  SymbolTable symbols;
  symbols.emplace(runtime::complete_symbol, runtime->complete);
  CodegenOptions options;
  options.code_address = runtime->code_address;
  options.invocations = 1;
  auto generated = emit(TileProgram{}, symbols, HostProgram{}, options);
  if (!generated) return pass_on(generated);

  std::optional<std::uint32_t> length = checked_narrow<std::uint32_t>(generated->bytes.size());
  if (!length) return std::unexpected(failure_of("out of range integral type conversion attempted"));
  std::optional<std::uint32_t> code_end = checked_add<std::uint32_t>(runtime->code_address, *length);
  if (!code_end) return std::unexpected(failure_of("generated code address overflow"));
  if (*code_end > tile::executable_end) {
    return std::unexpected(failure_of("generated program does not fit IPU21 executable memory"));
  }
  return TileLayout{std::move(*runtime), std::move(generated->bytes)};
}

// Every tile's image; the arena that holds each tile's trampoline, which the images view; the
// storage of their segment lists, reserved once for all tiles rather than a heap block per tile;
// and each tile's linked runtime, written as the package is. All must outlive the images, and
// stay where they are.
struct BuiltTiles {
  Arena trampolines;
  Arena segment_arena;
  std::unique_ptr<std::pmr::monotonic_buffer_resource> segment_storage;
  std::unique_ptr<TileRuntimes> runtimes;
  std::vector<TileImage> images;
};

BuiltTiles reserve_tiles(const TileLayout& layout, std::uint32_t tiles) {
  const std::size_t segments = layout.runtime.plan.segments().size() + tile_segments_besides_runtime;
  const std::size_t segment_bytes = checked_mul<std::size_t>(segments * sizeof(Segment), tiles).value_or(SIZE_MAX);
  BuiltTiles built{Arena(std::size_t{tile::trampoline_size} * tiles),
                   Arena(segment_bytes),
                   {},
                   std::make_unique<TileRuntimes>(layout.runtime.plan),
                   {}};
  // Should the reservation fall short, the heap serves the rest.
  built.segment_storage = std::make_unique<std::pmr::monotonic_buffer_resource>(built.segment_arena.bytes().data(),
                                                                                built.segment_arena.bytes().size());
  built.images.reserve(tiles);  // on the heap's huge pages: nothing to populate ahead
  built.runtimes->reserve(tiles);
  return built;
}

// Every tile has the same layout: one that fails validation is reported from tile 0, before the
// other tiles are built. Each tile's runtime is linked here, in tile order, so that the first tile
// that cannot be linked is reported before anything is written; its bytes are written from that
// one link as the package is written.
std::expected<BuiltTiles, Failure> build_tiles(const TileLayout& layout, std::uint32_t tiles) {
  BuiltTiles built = reserve_tiles(layout, tiles);
  std::vector<TileImage>& images = built.images;
  for (std::uint32_t physical_tile = 0; physical_tile < tiles; ++physical_tile) {
    const auto trampoline = built.trampolines.bytes()
                                .subspan(std::size_t{physical_tile} * tile::trampoline_size)
                                .first<tile::trampoline_size>();
    auto runtime = link_runtime(layout.runtime.plan, physical_tile, layout.runtime.code_address);
    if (!runtime) return pass_on(runtime);
    auto image = build_tile(physical_tile, runtime->entry(), trampoline, layout.runtime.plan.segments(),
                            *built.runtimes, layout.runtime.code_address, layout.program, built.segment_storage.get());
    if (!image) return pass_on(image);
    built.runtimes->add(std::move(*runtime));
    if (physical_tile == 0) {
      if (auto valid = validate_tile(*image); !valid) return pass_on(valid);
    }
    images.push_back(std::move(*image));
  }
  return built;
}

// A descriptor sink that remembers why a write failed, so that the failure can name the file.
class OutputSink final : public ByteSink {
 public:
  explicit OutputSink(int fd) : inner_(fd) {}
  std::expected<void, std::error_code> write(std::span<const std::span<const std::byte>> buffers) override {
    auto written = inner_.write(buffers);
    if (!written) failure_ = written.error();
    return written;
  }
  const std::optional<std::error_code>& failure() const { return failure_; }

 private:
  FdSink inner_;
  std::optional<std::error_code> failure_;
};

bool is_standard_output(int fd) {
  struct stat output {};
  struct stat standard {};
  return ::fstat(fd, &output) == 0 && ::fstat(STDOUT_FILENO, &standard) == 0 && output.st_dev == standard.st_dev &&
         output.st_ino == standard.st_ino;
}

struct WrittenPackage {
  OutputFile file;
  bool on_standard_output;  // written in place into what standard output carries
};

// The package, complete and closed in its temporary: the previous package stays in place until
// it is published, so a failure leaves OUTPUT as it was.
std::expected<WrittenPackage, Failure> write_package(const Application& application,
                                                     const std::filesystem::path& path) {
  auto output = OutputFile::open(path);
  if (!output) return create_failure(path, output.error());
  const bool on_standard_output = is_standard_output(output->fd());
  OutputSink sink(output->fd());
  auto written = application.write(sink);
  if (!written && sink.failure()) {
    const std::string text = fmt::format("{}: {}", path.string(), sink.failure()->message());
    return std::unexpected(failure_of(PackageError(CapnpError{text})));
  }
  if (!written) return pass_on(written);
  if (auto closed = output->close()) {
    // The kernel may report a failed write-back only here; the package is then not complete,
    // which is reported like a failed write.
    const std::string text = fmt::format("{}: {}", path.string(), closed->message());
    return std::unexpected(failure_of(PackageError(CapnpError{text})));
  }
  return WrittenPackage{std::move(*output), on_standard_output};
}

// No output may replace a file the build reads: the runtime source, an SDK program, the cache
// entry's files, or the other output.
std::expected<void, Failure> check_outputs(const Invocation& invocation, const Toolchain& toolchain,
                                           const KernelArtifact& artifact) {
  std::vector<BuildInput> inputs = {
      {"the runtime source", invocation.runtime_source},
      {"the SDK program", toolchain.popc},
      {"the SDK program", toolchain.pop_objdump},
      {"a file of the kernel cache entry in use", artifact.object},
      {"a file of the kernel cache entry in use", artifact.gp},
      {"a file of the kernel cache entry in use", artifact.metadata},
  };
  if (invocation.map) {
    if (auto checked = check_not_the_same(invocation.arguments.output, *invocation.map); !checked) return checked;
    if (auto checked = check_not_an_input("--map", *invocation.map, inputs); !checked) return checked;
    inputs.push_back({"the link map", *invocation.map});
  }
  return check_not_an_input("OUTPUT", invocation.arguments.output, inputs);
}

struct Built {
  PendingOutputs outputs;
  std::string summary;
};

std::expected<Built, Failure> build(const Invocation& invocation) {
  const Arguments& arguments = invocation.arguments;
  Toolchain toolchain = Toolchain::from_sdk(arguments.sdk, invocation.cache);

  WorkDirectory work(invocation.temporary_directory);  // made only if the compilation needs it
  auto artifact = toolchain.compile(invocation.runtime_source, work, runtime::kernel_name, {});
  if (!artifact) return pass_on(artifact, fmt::format("compile {}", invocation.runtime_source.string()));
  const std::vector<std::byte>& object = artifact->object_bytes;  // the plan views it

  auto layout = lay_out_tiles(object);
  if (!layout) return pass_on(layout);
  auto tiles = build_tiles(*layout, arguments.tiles);  // views stay valid while `tiles` lives
  if (!tiles) return pass_on(tiles);
  Application application;
  application.tiles = std::move(tiles->images);
  application.outputs.push_back(completion_binding());
  application.entry_points.push_back(run_entry_point());
  if (auto valid = application.validate(); !valid) return pass_on(valid);
  if (auto checked = check_outputs(invocation, toolchain, *artifact); !checked) return pass_on(checked);

  std::optional<OutputFile> map;
  if (invocation.map) {
    auto written = write_map(*invocation.map, layout->runtime.plan, invocation.runtime_source,
                             layout->runtime.code_address, static_cast<std::uint32_t>(layout->program.size()));
    if (!written) return pass_on(written);
    map.emplace(std::move(*written));
  }
  auto package = write_package(application, arguments.output);
  if (!package) return pass_on(package);
  return Built{PendingOutputs{std::move(package->file), std::move(map), arguments.output, invocation.map,
                              package->on_standard_output},
               summary_line(arguments.output, arguments.tiles, layout->runtime.entry, layout->runtime.code_address)};
}

}  // namespace

int run_pipeline(const Invocation& invocation, const StandardStreams& streams) {
  install_signal_cleanup();
  if (invocation.verbosity > 0) {
    set_log_sink(standard_error_sink(), invocation.verbosity > 1 ? LogLevel::Debug : LogLevel::Info);
  }
  auto built = build(invocation);
  if (!built) return report_failure(built.error());
  if (auto finished = finish(built->outputs, built->summary, streams.output_closed); !finished) {
    return report_failure(finished.error());
  }
  return 0;
}

}  // namespace brelvane
