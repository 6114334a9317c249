# shellcheck shell=sh
# Sourced by the benchmark scripts, from the repository's root.

# bench_build TARGET...: the build to measure, in $build: BRELVANE_BUILD when set, otherwise the
# release preset with TARGET... and the stand-in SDK built.
bench_build() {
  build=${BRELVANE_BUILD:-}
  if [ -z "$build" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target "$@" mini_popc mini_pop_objdump >/dev/null
    build=build/release
  fi
}

# bench_work: a new directory for the run's files in $work, also the programs' TMPDIR; the caller
# removes it when it exits.
bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/brelvane-bench-XXXXXX")
  export TMPDIR="$work"
}
