// The coverage hooks as no-ops, for the programs and tests of a tree whose libraries are traced for
// the fuzz targets (see CMakeLists.txt). Weak, so that a fuzz target's own hooks win. The sanitizer
// runtime defines the comparison hooks; g++ also calls these three.

#include <cstdint>

extern "C" {
[[gnu::weak]] void __sanitizer_cov_trace_pc() {}
[[gnu::weak]] void __sanitizer_cov_trace_cmpf(float, float) {}
[[gnu::weak]] void __sanitizer_cov_trace_cmpd(double, double) {}
}
