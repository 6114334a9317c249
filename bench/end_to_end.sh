#!/bin/sh
# Times the real command with a warm kernel cache, side by side with `cp` of the package it
# writes: 64 tiles and the default 1472 tiles of the bundled runtime (also with --map), 1472
# tiles of a heavy runtime (about 45 KB of code and thousands of relocations, about 70 MB of
# package), and 64 and 1472 tiles of a runtime with 300,000 local labels in an unreferenced data
# section; then the inspector on the heavy package (inspect-heavy) and --diff of it against a
# rebuild of itself (diff-heavy), beside cp of that package; --run beside the plain inspection of
# the default and the heavy package (run-default, run-heavy). The 64-tile label cases, at 300,000
# and at 1,000,000 labels, are also timed beside a production linker on an object of the same
# shape (peer-300k, peer-1m): the same labels, assembled by llvm-mc for i386 and linked by ld.lld
# with unreferenced sections dropped, one thread, in the same hyperfine call as ours and cp.
# Prints, per case: the package size, the program's median and cp's median (hyperfine), their
# ratio, the program's minor page faults and its peak memory. A round times the program, cp and the
# baseline in one hyperfine call; each median is the median over the rounds of a round's median,
# and each ratio the median over the rounds of the ratio within a round, so that a machine that
# speeds up or slows down between rounds does so for all of them. Many short rounds (ROUNDS=10 and
# 10 runs) follow a drifting machine more closely than a few long ones.
# Usage: bench/end_to_end.sh [runs]
#   ROUNDS=N            rounds per case (default 5), each of [runs] runs (default 30) per program
#   BRELVANE_BUILD=DIR  measure the build in DIR (default: build the release preset, build/release)
#   BASELINE=PROGRAM    also measure PROGRAM, an older brelvane, in the same hyperfine calls
#   BASELINE_INSPECT=PROGRAM  also run PROGRAM, an older brelvane-inspect, with --run in the
#                       run-default and run-heavy cases' hyperfine calls
#   CASES="NAME ..."    only these cases (default: all)
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh
runs=${1:-30}
rounds=${ROUNDS:-5}

bench_build brelvane brelvane_inspect

bench_work
trap 'rm -rf "$work"' EXIT
export IPU_KERNEL_CACHE="$work/cache"
brelvane=$build/codegen/bin/brelvane
inspector=$build/inspect/brelvane-inspect
sdk=$build/sdk

# The heavy runtime: the start routine runs through 2,880 blocks of four instructions, half of
# which load a per-tile value through a relocation.
heavy="$work/heavy_runtime.S"
{
  cat <<'EOF_HEAD'
.globl tarnwick_static_start, tarnwick_static_complete, tarnwick_static_worker_sync_context
.globl tarnwick_static_prng_seed, tarnwick_static_program, tarnwick_static_completion
.text
tarnwick_static_start:
EOF_HEAD
  awk 'BEGIN { for (i = 0; i < 2880; i++) {
    print "setzi $m1, tarnwick_static_worker_sync_context+" (i % 64) * 4
    print "add $m2, $m2, 1"
    print "setzi $m3, tarnwick_static_prng_seed"
    print "st32 $m1, $m3, $m15, 0" } }'
  cat <<'EOF_TAIL'
setzi $m0, tarnwick_static_program
br $m0
tarnwick_static_complete:
setzi $m1, tarnwick_static_completion
setzi $m2, 1
st32 $m2, $m1, $m15, 0
idle: brz $m15, idle
EOF_TAIL
} > "$heavy"

# The bundled runtime and N local labels in a data section that nothing references; for the
# peer, an i386 entry and the same labels, each a 4-byte word.
label_source() {
  count=$1; head=$2; word=$3
  cat "$head"
  echo '.section .data.unreferenced, "aw"'
  awk -v count="$count" -v word="$word" 'BEGIN { for (i = 0; i < count; i++) print "label_" i ": " word " " i }'
}
printf '.globl _start\n.text\n_start:\n  ret\n' >"$work/peer_head.S"
labels="$work/many_symbols.S"
label_source 300000 device/static_runtime.S .word >"$labels"

printf '| case | program | package bytes | median ms | cp median ms | ratio | minor faults | peak RSS MB |\n'
printf '|---|---|---|---|---|---|---|---|\n'
# Times the commands side by side, `rounds` times, all of them in each round's hyperfine call:
# NAME.rounds gets a line per round, the commands' medians (seconds) in the order given. hyperfine
# runs one command's runs after another's, so each round starts with the next command: a machine
# that drifts during a round favours none of them.
side_by_side() {
  name=$1; shift
  : >"$work/$name.rounds"
  printf '%s\n' "$@" >"$work/$name.commands"
  round=0
  while [ "$round" -lt "$rounds" ]; do
    # shellcheck disable=SC2086 # HYPERFINE_FLAGS holds separate words, or none
    hyperfine -N --style none ${HYPERFINE_FLAGS:-} --warmup 3 --runs "$runs" --export-csv "$work/$name.round.csv" "$@" >/dev/null
    awk -F, 'NR == FNR { order[FNR] = $0; count = FNR; next }
      FNR > 1 { median[$1] = $4 }
      END { for (i = 1; i <= count; i++) printf "%s ", median[order[i]]; print "" }' \
      "$work/$name.commands" "$work/$name.round.csv" >>"$work/$name.rounds"
    first=$1; shift; set -- "$@" "$first"
    round=$((round + 1))
  done
}
# The median over the rounds of case NAME of command A's median (ms), or with B, of A's median
# divided by B's: a ratio taken round by round, so that a machine that slows down between rounds
# moves both.
over_rounds() {
  awk -v a="$2" -v b="${3:-0}" '{ v[NR] = b ? $a / $b : $a * 1000 } END {
    for (i = 2; i <= NR; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$work/$1.rounds"
}
# One row: name, label, bytes, the program's and cp's columns in NAME.rounds, then the program and
# its arguments for /usr/bin/time.
row() {
  name=$1; label=$2; size=$3; ours=$4; theirs=$5; shift 5
  usage=$(/usr/bin/time -f '%R %M' "$@" 2>&1 >/dev/null | tail -n 1)
  echo "$name $label $size $(over_rounds "$name" "$ours") $(over_rounds "$name" "$theirs") \
    $(over_rounds "$name" "$ours" "$theirs") $usage" | awk '{
    printf "| %s | %s | %d | %.2f | %.2f | %.2f | %d | %.1f |\n", $1, $2, $3, $4, $5, $6, $7, $8 / 1024 }'
}
# A row comparing two commands of the same hyperfine calls: name, label, their columns.
against() {
  awk -v name="$1" -v label="$2" -v a="$(over_rounds "$1" "$3")" -v b="$(over_rounds "$1" "$4")" \
    -v ratio="$(over_rounds "$1" "$3" "$4")" 'BEGIN {
    printf "| %s | %s | | %.2f | %.2f | %.2f | | |\n", name, label, a, b, ratio }'
}
# One case: the program, cp of its package and, with BASELINE, the older program, in one hyperfine
# call per round.
measure() {
  name=$1; shift
  case " ${CASES:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  out="$work/$name.ipuexe"
  "$brelvane" --sdk "$sdk" "$out" "$@" >/dev/null   # warms the kernel cache
  ours="$brelvane --sdk $sdk $out $*"
  copy="cp $out $work/copy.ipuexe"
  if [ -n "${BASELINE:-}" ]; then
    before="$work/$name.baseline.ipuexe"
    "$BASELINE" --sdk "$sdk" "$before" "$@" >/dev/null
    side_by_side "$name" "$ours" "$copy" "$BASELINE --sdk $sdk $before $*"
  else
    side_by_side "$name" "$ours" "$copy"
  fi
  row "$name" this "$(stat -c %s "$out")" 1 2 "$brelvane" --sdk "$sdk" "$out" "$@"
  if [ -n "${BASELINE:-}" ]; then
    row "$name" baseline "$(stat -c %s "$before")" 3 2 "$BASELINE" --sdk "$sdk" "$before" "$@"
    against "$name" "this against baseline" 1 3
  fi
}
measure tiles-64 --tiles 64
measure default
measure default-map --map "$work/default.map"
measure heavy --runtime-source "$heavy"
measure symbols-64 --tiles 64 --runtime-source "$labels"
measure symbols-1472 --runtime-source "$labels"

# Ours at 64 tiles, ld.lld and cp of our package (and, with BASELINE, the older program) in one
# hyperfine call per round: N labels.
measure_peer() {
  name=$1; count=$2
  case " ${CASES:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  source="$work/labels-$count.S"
  [ -f "$source" ] || label_source "$count" device/static_runtime.S .word >"$source"
  [ -f "$work/peer-$count.o" ] || {
    label_source "$count" "$work/peer_head.S" .long >"$work/peer-$count.S"
    llvm-mc-14 -filetype=obj -triple=i386-linux-gnu "$work/peer-$count.S" -o "$work/peer-$count.o"
  }
  out="$work/$name.ipuexe"
  before="$work/$name.baseline.ipuexe"
  lld="ld.lld-14 -m elf_i386 --gc-sections -static --threads=1 -o $work/peer.out $work/peer-$count.o"
  "$brelvane" --sdk "$sdk" "$out" --tiles 64 --runtime-source "$source" >/dev/null   # warms the kernel cache
  if [ -n "${BASELINE:-}" ]; then
    "$BASELINE" --sdk "$sdk" "$before" --tiles 64 --runtime-source "$source" >/dev/null
    side_by_side "$name" "$brelvane --sdk $sdk $out --tiles 64 --runtime-source $source" "$lld" "cp $out $work/copy.ipuexe" \
      "$BASELINE --sdk $sdk $before --tiles 64 --runtime-source $source"
  else
    side_by_side "$name" "$brelvane --sdk $sdk $out --tiles 64 --runtime-source $source" "$lld" "cp $out $work/copy.ipuexe"
  fi
  row "$name" this "$(stat -c %s "$out")" 1 3 \
    "$brelvane" --sdk "$sdk" "$out" --tiles 64 --runtime-source "$source"
  # shellcheck disable=SC2086 # the command line is split into its words on purpose
  row "$name" ld.lld "$(stat -c %s "$work/peer-$count.o")" 2 3 $lld
  against "$name" "this against ld.lld" 1 2
  if [ -n "${BASELINE:-}" ]; then
    row "$name" baseline "$(stat -c %s "$before")" 4 3 \
      "$BASELINE" --sdk "$sdk" "$before" --tiles 64 --runtime-source "$source"
    against "$name" "baseline against ld.lld" 4 2
    against "$name" "this against baseline" 1 4
  fi
}
measure_peer peer-300k 300000
measure_peer peer-1m 1000000

# The inspector reads what the heavy case builds: one package, and --diff of two (a rebuild).
measure_inspector() {
  name=$1; package=$2; shift 2
  case " ${CASES:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  side_by_side "$name" "$inspector $*" "cp $package $work/copy.ipuexe"
  row "$name" this "$(stat -c %s "$package")" 1 2 "$inspector" "$@"
}
case " ${CASES:-inspect-heavy} " in *" inspect-heavy "* | *" diff-heavy "*)
  "$brelvane" --sdk "$sdk" "$work/heavy-a.ipuexe" --runtime-source "$heavy" >/dev/null
  "$brelvane" --sdk "$sdk" "$work/heavy-b.ipuexe" --runtime-source "$heavy" >/dev/null
  measure_inspector inspect-heavy "$work/heavy-a.ipuexe" "$work/heavy-a.ipuexe"
  measure_inspector diff-heavy "$work/heavy-a.ipuexe" --diff "$work/heavy-a.ipuexe" "$work/heavy-b.ipuexe"
  ;;
esac

# The host model: --run beside the plain inspection of the same package, both timed in one
# hyperfine call per round: the default package (1472 tiles of 19 steps) and the heavy one (whose
# tiles fault at their fourth step, on an add of a register the runtime never set: the cost is
# that of loading 1472 tiles of 45 KB each).
measure_run() {
  name=$1; package=$2
  case " ${CASES:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  # --run exits 1 when a tile does not complete, as the heavy package's do.
  if [ -n "${BASELINE_INSPECT:-}" ]; then
    HYPERFINE_FLAGS=--ignore-failure side_by_side "$name" "$inspector --run $package" "$inspector $package" \
      "$BASELINE_INSPECT --run $package"
  else
    HYPERFINE_FLAGS=--ignore-failure side_by_side "$name" "$inspector --run $package" "$inspector $package"
  fi
  echo "$name $(stat -c %s "$package") $(over_rounds "$name" 1) $(over_rounds "$name" 2) $(over_rounds "$name" 1 2)" | awk '{
    printf "| %s | %d | %.2f | %.2f | %.2f |\n", $1, $2, $3, $4, $5 }'
  if [ -n "${BASELINE_INSPECT:-}" ]; then
    echo "$name $(over_rounds "$name" 3) $(over_rounds "$name" 1 3)" | awk '{
      printf "| %s, baseline --run | | %.2f | | this against baseline %.2f |\n", $1, $2, $3 }'
  fi
}
case " ${CASES:-run-default} " in *" run-default "* | *" run-heavy "*)
  printf '\n| case | package bytes | --run median ms | inspection median ms | ratio |\n|---|---|---|---|---|\n'
  "$brelvane" --sdk "$sdk" "$work/run-default.ipuexe" >/dev/null
  "$brelvane" --sdk "$sdk" "$work/run-heavy.ipuexe" --runtime-source "$heavy" >/dev/null
  measure_run run-default "$work/run-default.ipuexe"
  measure_run run-heavy "$work/run-heavy.ipuexe"
  ;;
esac
