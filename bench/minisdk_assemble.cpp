// Assembling and writing an object with the stand-in assembler.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tools/mini-sdk/assembler.hpp"
#include "tools/mini-sdk/elf_writer.hpp"

namespace {

using namespace brelvane::minisdk;

// The path is a macro that must be defined when compiling. A file that can't be opened yields an
// empty string.
std::string runtime_source() {
  std::ifstream in(MINISDK_BENCH_SOURCE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `blocks` blocks of eight lines: a label, instructions with and without relocations, data.
std::string generated_source(std::int64_t blocks) {
  std::string source = ".globl ext\n";
  for (std::int64_t i = 0; i < blocks; ++i) {
    const std::string label = "block" + std::to_string(i);
    // Each block switches to .text and back to .data, and its label is used from both sections.
    source += ".text\n" + label + ":\n  setzi $m1, ext+8\n  add $m1, $m1, -4\n  ld32 $m2, $m1, $m3, 1\n";
    source += "  brz $m2, " + label + "\n.data\n  .word " + label + ", 7\n";
  }
  return source;
}

// Parsing and writing are timed together, and throughput counts source bytes, not object bytes. An
// assembly error ends the benchmark with its message.
void assemble_and_write(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    auto object = assemble(source, "bench.S");
    if (!object) {
      state.SkipWithError(object.error().message().c_str());
      return;
    }
    auto bytes = write_object(*object);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

void BM_AssembleRuntime(benchmark::State& state) { assemble_and_write(state, runtime_source()); }
BENCHMARK(BM_AssembleRuntime);

void BM_AssembleGenerated(benchmark::State& state) {
  // The source is generated before the timed loop starts, so its cost isn't measured.
  assemble_and_write(state, generated_source(state.range(0)));
  state.SetComplexityN(state.range(0));
}
// Runs 64, 512, 4096 and 32768 blocks, the last being 262,144 lines after the .globl, and fits the
// times to linear growth.
BENCHMARK(BM_AssembleGenerated)->RangeMultiplier(8)->Range(64, 32768)->Complexity(benchmark::oN);

}  // namespace
BENCHMARK_MAIN();
