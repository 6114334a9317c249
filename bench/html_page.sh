#!/bin/sh
# Times the page of the default package beside the report it replaces: `--run --html` against
# `--run`, both in one hyperfine call so that they share the machine's state, and prints the
# page's size. The page must stay under 1 MB and take at most 1.5 times as long.
# Usage: bench/html_page.sh [runs]
#   BRELVANE_BUILD=DIR  measure the build in DIR (default: build the release preset, build/release)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-30}

build=${BRELVANE_BUILD:-}
if [ -z "$build" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target brelvane brelvane_inspect mini_popc mini_pop_objdump >/dev/null
  build=build/release
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brelvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export IPU_KERNEL_CACHE="$work/cache"
export TMPDIR="$work"
inspector=$build/inspect/brelvane-inspect
"$build/codegen/bin/brelvane" --sdk "$build/sdk" --runtime-source device/static_runtime.S "$work/default.ipuexe" \
  >/dev/null

# Every tile of the default package completes, so both commands exit 0.
hyperfine --warmup 3 --runs "$runs" --export-json "$work/times.json" \
  --command-name run "$inspector --run $work/default.ipuexe" \
  --command-name "run --html" "$inspector --run --html $work/page.html $work/default.ipuexe" >/dev/null

python3 - "$work/times.json" "$work/page.html" <<'EOF_PY'
import json, os, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
size = os.path.getsize(sys.argv[2])
run, page = results["run"], results["run --html"]
print(f"run           median {run * 1000:.1f} ms")
print(f"run --html    median {page * 1000:.1f} ms")
print(f"ratio         {page / run:.2f} (at most 1.5)")
print(f"page          {size} bytes (at most 1048576)")
sys.exit(0 if page <= 1.5 * run and size <= 1 << 20 else 1)
EOF_PY
