#!/bin/sh
# Times the real command with a warm kernel cache: 64 tiles, the default 1472 tiles, and 1472 tiles
# of a heavy runtime (about 45 KB of code and thousands of relocations, about 70 MB of package).
# Prints wall time (hyperfine: median and min), throughput of package written, and peak memory.
# Usage: bench/end_to_end.sh [runs]   (builds the release preset first)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-30}

cmake --preset release >/dev/null
cmake --build --preset release --target brelvane mini_popc mini_pop_objdump >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/brelvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export IPU_KERNEL_CACHE="$work/cache"
export TMPDIR="$work"
brelvane=build/release/codegen/bin/brelvane
sdk=build/release/sdk

# The heavy runtime: the start routine runs through 2,880 blocks of four instructions, half of
# which load a per-tile value through a relocation.
heavy="$work/heavy_runtime.S"
{
  cat <<'HEAD'
.globl tarnwick_static_start, tarnwick_static_complete, tarnwick_static_worker_sync_context
.globl tarnwick_static_prng_seed, tarnwick_static_program, tarnwick_static_completion
.text
tarnwick_static_start:
HEAD
  awk 'BEGIN { for (i = 0; i < 2880; i++) {
    print "setzi $m1, tarnwick_static_worker_sync_context+" (i % 64) * 4
    print "add $m2, $m2, 1"
    print "setzi $m3, tarnwick_static_prng_seed"
    print "st32 $m1, $m3, $m15, 0" } }'
  cat <<'TAIL'
setzi $m0, tarnwick_static_program
br $m0
tarnwick_static_complete:
setzi $m1, tarnwick_static_completion
setzi $m2, 1
st32 $m2, $m1, $m15, 0
idle: brz $m15, idle
TAIL
} > "$heavy"

printf '| case | package bytes | median ms | min ms | MB/s (median) | peak RSS MB |\n'
printf '|---|---|---|---|---|---|\n'
measure() {
  name=$1; shift
  out="$work/$name.ipuexe"
  "$brelvane" --sdk "$sdk" "$out" "$@" >/dev/null   # warms the kernel cache
  hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$work/$name.csv" \
    "$brelvane --sdk $sdk $out $*" >/dev/null
  size=$(stat -c %s "$out")
  rss=$(/usr/bin/time -f %M "$brelvane" --sdk "$sdk" "$out" "$@" 2>&1 >/dev/null | tail -n 1)
  awk -F, -v name="$name" -v size="$size" -v rss="$rss" 'NR == 2 {
    printf "| %s | %d | %.2f | %.2f | %.0f | %.1f |\n", name, size, $4 * 1000, $7 * 1000, size / $4 / 1e6, rss / 1024 }' \
    "$work/$name.csv"
}
measure tiles-64 --tiles 64
measure default
measure heavy --runtime-source "$heavy"
