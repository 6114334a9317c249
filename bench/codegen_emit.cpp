// Emission cost: the command's program (no steps, no phases, one invocation), and programs of N
// steps that mix active and inactive exchange rows and compute steps with profiles, framed by
// host phases of every kind and a repeated body. Rows are called, so their addresses must stay
// within branch reach (below 0x200000); that bounds N here to under 29k steps.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codegen/emit.hpp"

namespace {

using namespace brelvane;

SymbolTable runtime_symbols() {
  return {{"tarnwick_static_complete", 0x4C200},
          {"tarnwick_static_worker_barrier", 0x4C280},
          {"tarnwick_static_sample_cycle", 0x4C300},
          {"tarnwick_static_repeat_call", 0x4C340},
          {"tarnwick_static_host_run", 0x4C380},
          {"kernel_a", 0x4C3C0},
          {"kernel_b", 0x4C3E0}};
}

TileProgram program_of(std::size_t steps) {
  TileProgram program;
  program.tile = 5;
  program.steps.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    switch (i % 4) {
      case 0:
        program.steps.push_back(ExchangeStep{0x100000 + 36 * n, std::vector<std::uint32_t>(9, 0x12340000 + n), {}});
        break;
      case 1:
        program.steps.push_back(ExchangeStep{
            0x100000 + 36 * n, std::vector<std::uint32_t>(9, 0x40C00000), {0x60000 + 8 * n, std::nullopt}});
        break;
      case 2:
        program.steps.push_back(ComputeStep{"kernel_a", 0x60000 + n, {0x123456 + n, 0x61000}, {n, 7}, {}});
        break;
      default:
        program.steps.push_back(
            ComputeStep{"kernel_b", 0x62000, {0x63000 + n}, {}, {0x60000 + 8 * n, 0x60004 + 8 * n}});
        break;
    }
  }
  return program;
}

// Active groups that share an address, an active phase with a new address, a run of inactive ones.
std::vector<HostPhase> phases(std::uint32_t base) {
  return {{base, true, base + 0x100},
          {base, true, base + 0x200},
          {base + 4, true, 0x123456},
          {base + 8, false, std::nullopt},
          {base + 12, false, std::nullopt}};
}

void run(benchmark::State& state, const TileProgram& program, const HostProgram& host, const CodegenOptions& options) {
  const SymbolTable symbols = runtime_symbols();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto generated = emit(program, symbols, host, options);
    if (!generated) {
      state.SkipWithError(generated.error().message().c_str());
      return;
    }
    bytes = generated->bytes.size();
    benchmark::DoNotOptimize(generated);
  }
  state.counters["code_bytes"] = static_cast<double>(bytes);
}

void BM_EmitCommandProgram(benchmark::State& state) {
  CodegenOptions options;
  options.code_address = 0x4C400;
  run(state, TileProgram{}, HostProgram{}, options);
}
BENCHMARK(BM_EmitCommandProgram);

void BM_EmitSteps(benchmark::State& state) {
  const auto steps = static_cast<std::size_t>(state.range(0));
  const TileProgram program = program_of(steps);
  const HostProgram host{phases(0x70000), phases(0x71000), phases(0x72000)};
  const CodegenOptions options{0x4C400, 3, 0x74000, 0x74004};
  run(state, program, host, options);
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EmitSteps)->Arg(1000)->Arg(3000)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
