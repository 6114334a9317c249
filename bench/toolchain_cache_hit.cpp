// A kernel cache hit for the bundled runtime: Toolchain::compile on a complete entry, and its two
// parts, the key (Toolchain::cached_artifact) and the inspection of the cached object
// (KernelArtifact::inspect). The entry is filled once by the stand-in SDK before timing starts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "toolchain/toolchain.hpp"

namespace {

namespace fs = std::filesystem;
using brelvane::Toolchain;

// Fills a private cache once in its constructor and then hands out only const access, so every
// benchmark sees the same entry. Any failure aborts, since there would be no hit to measure.
class WarmCache {
 public:
  WarmCache() {
    // mkdtemp writes the unique name over the six X characters, so the pattern must be a mutable
    // string; root_ is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "brelvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    // The member initializer has already built the toolchain, so its cache root is replaced here,
    // before the first compile, to keep the run inside the temporary directory.
    toolchain_.cache.root = brelvane::CacheRoot{root_ / "cache", false};
    brelvane::WorkDirectory work(root_);
    // The timed calls must pass the same source and the same empty last argument, or they would
    // ask for something other than this entry.
    auto built = toolchain_.compile(source(), work, "static_runtime", {});
    if (!built) {
      std::fprintf(stderr, "cannot fill the cache: %s\n", built.error().message().c_str());
      std::abort();
    }
  }
  ~WarmCache() { fs::remove_all(root_); }
  WarmCache(const WarmCache&) = delete;
  WarmCache& operator=(const WarmCache&) = delete;

  const Toolchain& toolchain() const { return toolchain_; }
  static fs::path source() { return TOOLCHAIN_BENCH_SOURCE; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  Toolchain toolchain_ = Toolchain::from_sdk(TOOLCHAIN_BENCH_SDK, {});
};

// The static is built on the first call, which each benchmark makes before its timing loop, so
// filling the cache is not measured. It is destroyed at normal exit, which removes the directory.
const WarmCache& warm_cache() {
  static WarmCache cache;
  return cache;
}

void BM_CacheHit(benchmark::State& state) {
  const WarmCache& cache = warm_cache();
  for (auto _ : state) {
    // Made afresh in each iteration, so its construction and destruction are part of the measured
    // time.
    brelvane::WorkDirectory work(cache.root());
    auto artifact = cache.toolchain().compile(cache.source(), work, "static_runtime", {});
    if (!artifact) state.SkipWithError(artifact.error().message().c_str());
    benchmark::DoNotOptimize(artifact);
  }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

void BM_CacheKey(benchmark::State& state) {
  const WarmCache& cache = warm_cache();
  for (auto _ : state) {
    auto artifact = cache.toolchain().cached_artifact(cache.source(), {});
    if (!artifact) state.SkipWithError(artifact.error().message().c_str());
    benchmark::DoNotOptimize(artifact);
  }
}
BENCHMARK(BM_CacheKey)->Unit(benchmark::kMicrosecond);

void BM_CachedObjectInspection(benchmark::State& state) {
  const WarmCache& cache = warm_cache();
  // Looked up once outside the loop, so that only inspect() is timed.
  auto artifact = cache.toolchain().cached_artifact(cache.source(), {});
  if (!artifact) {
    state.SkipWithError(artifact.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto summary = artifact->inspect();
    if (!summary) state.SkipWithError(summary.error().message().c_str());
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_CachedObjectInspection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
