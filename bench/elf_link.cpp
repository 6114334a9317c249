// A full link of objects shaped like the static runtime and like a heavy kernel, with the
// runtime's link options; beside it, LLVM's ELF reader only opening and walking the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device/runtime_link_options.hpp"
#include "elf/link_plan.hpp"
#include "elf_objects.hpp"

namespace brelvane::bench {

#ifdef ELF_BENCH_WITH_LLVM
std::uint64_t llvm_walk(std::span<const std::byte> bytes);
#endif

namespace {

constexpr ObjectShape runtime_shape{0x100, 20, 10};
constexpr ObjectShape heavy_shape{45 * 1024, 10'000, 2'000};
// Like the heavy runtime of the end-to-end run: much code and many relocations, few symbols.
constexpr ObjectShape heavy_runtime_shape{46'104, 5'763, 2};

// The runtime's own link options; the benchmark objects define its start and completion symbols.
LinkOptions options() {
  return runtime::link_options({{std::string(runtime::sync_context_symbol), 40},
                                {std::string(runtime::stack_base_symbol), tile::worker_stack_base},
                                {std::string(runtime::prng_seed_symbol), 48},
                                {std::string(runtime::program_symbol), 0x4D000},
                                {std::string(runtime::completion_symbol), tile::completion_address}});
}

void run_link(benchmark::State& state, const ObjectShape& shape) {
  const auto object = make_object(shape);
  const std::span<const std::byte> objects[] = {object};
  const LinkOptions link_options = options();
  if (auto check = link(objects, link_options); !check) {
    state.SkipWithError(check.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto image = link(objects, link_options);
    benchmark::DoNotOptimize(image);
  }
  state.counters["relocations"] = shape.relocations;
  state.counters["relocations/s"] =
      benchmark::Counter(static_cast<double>(shape.relocations), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LinkRuntime(benchmark::State& state) { run_link(state, runtime_shape); }
void BM_LinkHeavy(benchmark::State& state) { run_link(state, heavy_shape); }
void BM_LinkHeavyRuntime(benchmark::State& state) { run_link(state, heavy_runtime_shape); }
void BM_LinkRelocations(benchmark::State& state) {
  run_link(state, ObjectShape{45 * 1024, static_cast<std::uint32_t>(state.range(0)), 2'000});
}
// What each tile costs once the build's link is planned: a copy of the image and its per-tile
// records (those of the sync context and the PRNG seed, every fourth record or so, and the
// program's), applied with the tile's values.
void run_link_tile(benchmark::State& state, const ObjectShape& shape) {
  const auto object = make_object(shape);
  const std::span<const std::byte> objects[] = {object};
  const auto plan = LinkPlan::make(objects, options(),
                                   {std::string(runtime::sync_context_symbol), std::string(runtime::prng_seed_symbol),
                                    std::string(runtime::program_symbol)});
  if (!plan) {
    state.SkipWithError(plan.error().message().c_str());
    return;
  }
  std::vector<std::byte> out(plan->image_size());
  std::uint32_t tile = 0;
  for (auto _ : state) {
    const std::uint32_t values[] = {tile * 8, (tile + 1) * 8, 0x4D000};
    tile = (tile + 1) % 1472;
    const auto made = plan->link_tile(values);
    if (!made) {
      state.SkipWithError(made.error().message().c_str());
      return;
    }
    plan->write_tile(*made, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["per_tile_records"] = static_cast<double>(plan->per_tile_records());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void BM_LinkTileRuntime(benchmark::State& state) { run_link_tile(state, runtime_shape); }
void BM_LinkTileHeavy(benchmark::State& state) { run_link_tile(state, heavy_shape); }
void BM_LinkTileHeavyRuntime(benchmark::State& state) { run_link_tile(state, heavy_runtime_shape); }

BENCHMARK(BM_LinkRuntime);
BENCHMARK(BM_LinkHeavy);
BENCHMARK(BM_LinkHeavyRuntime);
BENCHMARK(BM_LinkRelocations)->Arg(1'000)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_LinkTileRuntime);
BENCHMARK(BM_LinkTileHeavy);
BENCHMARK(BM_LinkTileHeavyRuntime);

#ifdef ELF_BENCH_WITH_LLVM
void run_llvm_walk(benchmark::State& state, const ObjectShape& shape) {
  const auto object = make_object(shape);
  for (auto _ : state) benchmark::DoNotOptimize(llvm_walk(object));
}
void BM_LlvmWalkRuntime(benchmark::State& state) { run_llvm_walk(state, runtime_shape); }
void BM_LlvmWalkHeavy(benchmark::State& state) { run_llvm_walk(state, heavy_shape); }
void BM_LlvmWalkRelocations(benchmark::State& state) {
  run_llvm_walk(state, ObjectShape{45 * 1024, static_cast<std::uint32_t>(state.range(0)), 2'000});
}
BENCHMARK(BM_LlvmWalkRuntime);
BENCHMARK(BM_LlvmWalkHeavy);
BENCHMARK(BM_LlvmWalkRelocations)->Arg(1'000)->Arg(10'000)->Arg(100'000);
#endif

}  // namespace
}  // namespace brelvane::bench

BENCHMARK_MAIN();
