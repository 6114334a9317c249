// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: g++ cannot emit the
// inline 8-bit counters that libFuzzer reads, so each instrumented block calls a hook (the link
// wraps the original name onto this file's, since libFuzzer's runtime defines one of that name)
// that counts its return address into a table registered as one module of counters. Hash
// collisions only merge some edges. This file itself is built without instrumentation.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
constexpr std::size_t table_size = 1 << 16;
std::uint8_t counters[table_size];

[[gnu::constructor]] void register_counters() { __sanitizer_cov_8bit_counters_init(counters, counters + table_size); }
}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (table_size - 1)];
}

// g++'s case table for switch tracing is not the layout libFuzzer reads (reading it corrupts
// memory), so the link wraps that hook onto this no-op; comparisons are still traced.
extern "C" void __wrap___sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}

// g++ also traces floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
