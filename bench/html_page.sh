#!/bin/sh
# Times the page of the default package beside the report it replaces: `--run --html` against
# `--run`, both in each round's hyperfine call so that they share the machine's state, and prints
# the page's size. Each median is the median over the rounds of a round's median, and the ratio
# the median over the rounds of the ratio within a round, so that a machine that slows down
# between rounds (another user's build) does so for both. The page must stay under 1 MB and take
# at most 1.5 times as long; the script exits 1 when it does not.
# Usage: bench/html_page.sh [runs]
#   ROUNDS=N            rounds (default 5), each of [runs] runs (default 30) per command
#   BRELVANE_BUILD=DIR  measure the build in DIR (default: build the release preset, build/release)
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
inspector=$build/inspect/brelvane-inspect
"$build/codegen/bin/brelvane" --sdk "$build/sdk" --runtime-source device/static_runtime.S "$work/default.ipuexe" \
  >/dev/null

# Every tile of the default package completes, so both commands exit 0.
round=1
while [ "$round" -le "$rounds" ]; do
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/round-$round.json" \
    --command-name run "$inspector --run $work/default.ipuexe" \
    --command-name "run --html" "$inspector --run --html $work/page.html $work/default.ipuexe" >/dev/null
  round=$((round + 1))
done

python3 - "$work/page.html" "$work"/round-*.json <<'EOF_PY'
import json, os, statistics, sys
size = os.path.getsize(sys.argv[1])
rounds = []
for path in sys.argv[2:]:
    medians = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
    rounds.append((medians["run"], medians["run --html"]))
run = statistics.median(r for r, _ in rounds)
page = statistics.median(p for _, p in rounds)
ratio = statistics.median(p / r for r, p in rounds)
print(f"rounds        {len(rounds)}, ratios " + " ".join(f"{p / r:.2f}" for r, p in rounds))
print(f"run           median {run * 1000:.1f} ms")
print(f"run --html    median {page * 1000:.1f} ms")
print(f"ratio         {ratio:.2f} (at most 1.5)")
print(f"page          {size} bytes (at most 1048576)")
sys.exit(0 if ratio <= 1.5 and size <= 1 << 20 else 1)
EOF_PY
