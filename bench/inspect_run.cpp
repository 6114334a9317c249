// The host model's speed: a tile whose runtime loops 2,500,000 times through four instructions (a
// count down, a store, the exit test and the branch back), 10^7 steps before it completes; and a
// tile shaped like the default package's, 19 steps, where loading and resetting the tile weigh as
// much as running it. Both report modelled instructions per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "exchange/encode.hpp"
#include "inspect/tile_model.hpp"

namespace {

using namespace brelvane;

std::vector<std::byte> bytes_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::byte> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

TileImage tile_of(const std::vector<std::uint32_t>& runtime) {
  TileImage tile{0, 0x4C010, 0, 0x58000, {}};
  tile.segments.push_back(Segment{0x4C010, 8, bytes_of({*encode_setzi_m(0, 0x4C018), *encode_br_m(0)}), 5});
  tile.segments.push_back(Segment{0x4C018, static_cast<std::uint32_t>(runtime.size() * 4), bytes_of(runtime), 5});
  tile.segments.push_back(Segment{0x58000, 0x6E0, bytes_of({0}), 3});
  return tile;
}

TileImage looping_tile() {
  return tile_of({
      *encode_setzi_m(1, 156250), *encode_shl_m_immediate(1, 1, 4),    // 2,500,000
      *encode_setzi_m(2, 0x58000), *encode_add_m_immediate(1, 1, -1),  // 0x4C024: the loop
      *encode_st32_m_immediate(1, 2, 15, 1),                           //
      *encode_brz_m_immediate(1, 0x4C034),                             //
      *encode_brz_m_immediate(15, 0x4C024),                            //
      *encode_setzi_m(3, 1),                                           // 0x4C034: done
      *encode_st32_m_immediate(3, 2, 15, 0),                           //
      *encode_brz_m_immediate(15, 0x4C03C),                            // idle
  });
}

// The bundled runtime's shape: clear and record words of the diagnostic area, then complete.
TileImage default_like_tile() {
  return tile_of({
      *encode_setzi_m(3, 0), *encode_setzi_m(1, 0x58000), *encode_st32_m_immediate(3, 1, 3, 0), *encode_setzi_m(2, 40),
      *encode_st32_m_immediate(2, 1, 3, 1), *encode_setzi_m(2, 48), *encode_st32_m_immediate(2, 1, 3, 2),
      *encode_setzi_m(11, 0x580E0), *encode_setzi_m(0, 0x4C040), *encode_br_m(0), *encode_setzi_m(2, 1),  // 0x4C040
      *encode_st32_m_immediate(2, 1, 3, 0),                                                               //
      *encode_brz_m_immediate(3, 0x4C048),  // 0x4C048: idle
  });
}

void run_tile(benchmark::State& state, const TileImage& tile) {
  TileModel model;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    const TileRun run = model.run(tile, 20'000'000);
    if (run.status != TileStatus::Completed) state.SkipWithError("the tile did not complete");
    steps += run.steps;
    benchmark::DoNotOptimize(run);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
}

void Loop(benchmark::State& state) { run_tile(state, looping_tile()); }
void DefaultTile(benchmark::State& state) { run_tile(state, default_like_tile()); }

}  // namespace

BENCHMARK(Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(DefaultTile);

BENCHMARK_MAIN();
