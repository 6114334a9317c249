// Building and serialising a package into memory, ours against the official Cap'n Proto builder
// and stream writer with the same content in the same order, for the command's default package
// (1472 small tiles) and a heavy one (1472 tiles with a 45 KB runtime each, about 70 MB), into
// memory and into a file as the command writes it (the kernel then copies every byte into the page
// cache). Each into-memory case also reports the package size and the peak memory growth of writing the package to
// /dev/null as the command writes it to a file, measured once per package in a child process. Validation of the default
// record is timed alone.

#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <kj/io.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/runtime.hpp"
#include "ipuexe.capnp.h"
#include "package/application.hpp"
#include "package/package_message.hpp"
#include "package/sink.hpp"

namespace brelvane {
namespace {

std::vector<std::byte> filler(std::size_t n, unsigned seed) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 31 + seed) & 0xFF);
  return out;
}

// The shape of the command's package: per tile a trampoline, the linked runtime, the generated
// program and the diagnostic area; one "completion" output slice per tile and one entry point.
Application package_record(std::uint32_t runtime_bytes) {
  Application app;
  const std::uint32_t program_address = (tile::link_region_start + runtime_bytes + 3) & ~std::uint32_t{3};
  for (std::uint32_t t = 0; t < tile::max_tiles; ++t) {
    app.tiles.push_back(
        TileImage{t,
                  tile::entry_point,
                  tile::diagnostic_address,
                  tile::diagnostic_address,
                  {Segment{tile::entry_point, tile::trampoline_size, filler(8, t), tile::code_flags},
                   Segment{tile::link_region_start, runtime_bytes, filler(runtime_bytes, t + 1), tile::code_flags},
                   Segment{program_address, 8, filler(8, t + 2), tile::code_flags},
                   Segment{tile::diagnostic_address, tile::diagnostic_size, filler(4, 0), tile::diagnostic_flags}}});
  }
  Binding completion{"completion", "u32", {tile::max_tiles}, {}};
  for (std::uint32_t t = 0; t < tile::max_tiles; ++t) {
    completion.slices.push_back(RegionSlice{t, tile::completion_address, std::uint64_t{t} * 4, 4});
  }
  app.outputs.push_back(std::move(completion));
  app.entry_points.push_back(EntryPoint{"run", 1, 0});
  return app;
}

const Application& default_record() {
  static const Application app = package_record(300);
  return app;
}

const Application& heavy_record() {
  static const Application app = package_record(45 * 1024);
  return app;
}

kj::StringPtr text(const std::string& s) { return kj::StringPtr(s.c_str(), s.size()); }

template <class ListBuilder>
void fill_u32s(ListBuilder list, const std::vector<std::uint32_t>& values) {
  for (std::uint32_t i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

template <class ListBuilder>
void fill_host_slices(ListBuilder list, const std::vector<HostSlice>& slices) {
  for (std::uint32_t i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setFileOffset(slices[i].file_offset);
    list[i].setSize(slices[i].size);
  }
}

void fill_bindings(capnp::List<ipuexe::Binding>::Builder list, const std::vector<Binding>& bindings) {
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    auto b = list[i];
    b.setName(text(bindings[i].name));
    b.setDtype(text(bindings[i].dtype));
    fill_u32s(b.initShape(static_cast<std::uint32_t>(bindings[i].shape.size())), bindings[i].shape);
    auto slices = b.initSlices(static_cast<std::uint32_t>(bindings[i].slices.size()));
    for (std::uint32_t j = 0; j < bindings[i].slices.size(); ++j) {
      const RegionSlice& s = bindings[i].slices[j];
      slices[j].setTile(s.tile);
      slices[j].setTileAddress(s.tile_address);
      slices[j].setFileOffset(s.file_offset);
      slices[j].setSize(s.size);
    }
  }
}

// The same content through the official builder, in the same creation order as ours.
void build_official(const Application& app, capnp::MessageBuilder& message) {
  auto root = message.initRoot<ipuexe::Application>();
  root.setSchemaVersion(package_schema_version);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(kj::StringPtr(package_target.data(), package_target.size()));
  root.setTileMemoryBase(tile::memory_base);
  root.setTileMemorySize(tile::memory_size);
  auto tiles = root.initTiles(static_cast<std::uint32_t>(app.tiles.size()));
  for (std::uint32_t i = 0; i < app.tiles.size(); ++i) {
    const TileImage& tile = app.tiles[i];
    auto t = tiles[i];
    t.setPhysicalTile(tile.physical_tile);
    t.setEntryPoint(tile.entry_point);
    t.setCommandAddress(tile.command_address);
    t.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = t.initSegments(static_cast<std::uint32_t>(tile.segments.size()));
    for (std::uint32_t j = 0; j < tile.segments.size(); ++j) {
      const Segment& s = tile.segments[j];
      segments[j].setAddress(s.address);
      segments[j].setMemorySize(s.memory_size);
      segments[j].setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>(s.data.data()), s.data.size()));
      segments[j].setFlags(s.flags);
    }
  }
  fill_bindings(root.initInputs(static_cast<std::uint32_t>(app.inputs.size())), app.inputs);
  fill_bindings(root.initOutputs(static_cast<std::uint32_t>(app.outputs.size())), app.outputs);
  fill_bindings(root.initWeights(static_cast<std::uint32_t>(app.weights.size())), app.weights);
  auto hx = root.initHostExchange();
  hx.setStartupMark(app.host_exchange.startup_mark);
  hx.setCommandPage(app.host_exchange.command_page);
  hx.setCommandOffset(app.host_exchange.command_offset);
  auto pages = hx.initPages(static_cast<std::uint32_t>(app.host_exchange.pages.size()));
  for (std::uint32_t i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(app.host_exchange.pages[i].index);
    pages[i].setSize(app.host_exchange.pages[i].size);
  }
  fill_u32s(hx.initAttachOrder(static_cast<std::uint32_t>(app.host_exchange.attach_order.size())),
            app.host_exchange.attach_order);
  auto calls = hx.initCalls(static_cast<std::uint32_t>(app.host_exchange.calls.size()));
  for (std::uint32_t i = 0; i < calls.size(); ++i) {
    const HostCall& call = app.host_exchange.calls[i];
    auto c = calls[i];
    c.setName(text(call.name));
    c.setCommand(call.command);
    c.setPhases(call.phases);
    c.setInvocations(call.invocations);
    fill_u32s(c.initInputBatchEnds(static_cast<std::uint32_t>(call.input_batch_ends.size())), call.input_batch_ends);
    fill_u32s(c.initOutputBatchEnds(static_cast<std::uint32_t>(call.output_batch_ends.size())), call.output_batch_ends);
    fill_host_slices(c.initInputs(static_cast<std::uint32_t>(call.inputs.size())), call.inputs);
    fill_host_slices(c.initOutputs(static_cast<std::uint32_t>(call.outputs.size())), call.outputs);
  }
  auto entries = root.initEntryPoints(static_cast<std::uint32_t>(app.entry_points.size()));
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    entries[i].setName(text(app.entry_points[i].name));
    entries[i].setCommand(app.entry_points[i].command);
    entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(static_cast<std::uint32_t>(app.device_config_writes.size()));
  for (std::uint32_t i = 0; i < writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
}

// Peak resident memory growth, in bytes, of `work` run in a child process: the child resets its
// high-water mark, runs the work and reports how far the mark rose.
long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

template <class Work>
double peak_growth_bytes(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = vm_hwm_kib();
    work();
    const long growth = (before < 0 ? -1 : (vm_hwm_kib() - before) * 1024);
    [[maybe_unused]] auto n = ::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return static_cast<double>(growth);
}

std::size_t ours_into_memory(const Application& app) {
  wire::MessageBuilder message;
  build_package_message(app, message);
  VectorSink sink;
  if (!write_message(message, sink)) std::abort();
  benchmark::DoNotOptimize(sink.bytes().data());
  return sink.bytes().size();
}

std::size_t official_into_memory(const Application& app) {
  capnp::MallocMessageBuilder message;
  build_official(app, message);
  // Sized up front, the stream writer's best case: no regrowth while writing.
  kj::VectorOutputStream output(capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word));
  capnp::writeMessage(output, message);
  benchmark::DoNotOptimize(output.getArray().begin());
  return output.getArray().size();
}

void ours_to_null(const Application& app) {
  const int fd = ::open("/dev/null", O_WRONLY);
  wire::MessageBuilder message;
  build_package_message(app, message);
  FdSink sink(fd);
  if (!write_message(message, sink)) std::abort();
  ::close(fd);
}

void official_to_null(const Application& app) {
  const int fd = ::open("/dev/null", O_WRONLY);
  capnp::MallocMessageBuilder message;
  build_official(app, message);
  capnp::writeMessageToFd(fd, message);
  ::close(fd);
}

// A file in the temporary directory, created (truncated) for each write like the command's output.
const std::string& output_path() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("brelvane-bench-" + std::to_string(::getpid()) + ".ipuexe")).string();
  return path;
}

std::size_t ours_to_file(const Application& app) {
  const int fd = ::open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  FdSink sink(fd);
  if (!app.write(sink)) std::abort();
  const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR));
  ::close(fd);
  return size;
}

std::size_t official_to_file(const Application& app) {
  const int fd = ::open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  capnp::MallocMessageBuilder message;
  build_official(app, message);
  capnp::writeMessageToFd(fd, message);
  const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR));
  ::close(fd);
  return size;
}

// Peak memory growth of writing each package to /dev/null, measured before any benchmark runs so
// that no freed memory of an earlier run hides the growth.
struct PeakGrowth {
  double ours_default, official_default, ours_heavy, official_heavy;
};
PeakGrowth peak_growth;

void measure_peak_growth() {
  default_record();  // built here, so that the children only build and write messages
  heavy_record();
  peak_growth.ours_default = peak_growth_bytes([] { ours_to_null(default_record()); });
  peak_growth.official_default = peak_growth_bytes([] { official_to_null(default_record()); });
  peak_growth.ours_heavy = peak_growth_bytes([] { ours_to_null(heavy_record()); });
  peak_growth.official_heavy = peak_growth_bytes([] { official_to_null(heavy_record()); });
}

void run_serialise(benchmark::State& state, const Application& app, std::size_t (*serialise)(const Application&),
                   double peak = -1) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes = serialise(app);
  state.counters["package_bytes"] = static_cast<double>(bytes);
  if (peak >= 0) state.counters["peak_growth_bytes"] = peak;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_OursDefault(benchmark::State& s) {
  run_serialise(s, default_record(), ours_into_memory, peak_growth.ours_default);
}
void BM_OfficialDefault(benchmark::State& s) {
  run_serialise(s, default_record(), official_into_memory, peak_growth.official_default);
}
void BM_OursHeavy(benchmark::State& s) { run_serialise(s, heavy_record(), ours_into_memory, peak_growth.ours_heavy); }
void BM_OfficialHeavy(benchmark::State& s) {
  run_serialise(s, heavy_record(), official_into_memory, peak_growth.official_heavy);
}
BENCHMARK(BM_OursDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfficialDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfficialHeavy)->Unit(benchmark::kMillisecond);

// Validation, build and write into a fresh file: what the command pays after linking.
void BM_OursDefaultToFile(benchmark::State& s) { run_serialise(s, default_record(), ours_to_file); }
void BM_OfficialDefaultToFile(benchmark::State& s) { run_serialise(s, default_record(), official_to_file); }
void BM_OursHeavyToFile(benchmark::State& s) { run_serialise(s, heavy_record(), ours_to_file); }
void BM_OfficialHeavyToFile(benchmark::State& s) { run_serialise(s, heavy_record(), official_to_file); }
BENCHMARK(BM_OursDefaultToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfficialDefaultToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursHeavyToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfficialHeavyToFile)->Unit(benchmark::kMillisecond);

// The whole operation the command calls: validation, build, framing into memory.
void BM_ApplicationWrite(benchmark::State& state) {
  const Application& app = default_record();
  for (auto _ : state) {
    VectorSink sink;
    if (!app.write(sink)) std::abort();
    benchmark::DoNotOptimize(sink.bytes().data());
  }
}
BENCHMARK(BM_ApplicationWrite)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const Application& app = default_record();
  for (auto _ : state) {
    auto result = app.validate();
    if (!result) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelvane

int main(int argc, char** argv) {
  brelvane::measure_peak_growth();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(brelvane::output_path());
  return 0;
}
