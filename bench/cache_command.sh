#!/bin/sh
# brelvane-cache on a large cache: 10,000 entries of the bundled runtime's size (each with its
# record, last used one second apart), timed with hyperfine: `stats`, `list`, and `trim` to half the
# cache's size (each run on a fresh copy, made by hyperfine's --prepare and not timed).
# Prints hyperfine's table and each median.
# Usage: bench/cache_command.sh [runs]
#   ENTRIES=N           entries in the cache (default 10000)
#   BRELVANE_BUILD=DIR  measure the build in DIR (default: build the release preset, build/release)
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh
runs=${1:-10}
entries=${ENTRIES:-10000}

bench_build brelvane brelvane_cache

bench_work
trap 'rm -rf "$work"' EXIT
cache_program=$build/cache/brelvane-cache

# One real entry, then copies of it under made-up keys, as many builds of different runtimes leave.
IPU_KERNEL_CACHE="$work/one" "$build/codegen/bin/brelvane" --sdk "$build/sdk" --tiles 64 "$work/out.ipuexe" >/dev/null
python3 - "$work/one" "$work/template" "$entries" <<'EOF_PY'
import os, shutil, sys
one, template, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
entry = next(name for name in os.listdir(one) if len(name) == 64)
files = {name: open(os.path.join(one, entry, name), "rb").read() for name in ("kernel.gp", "kernel.json", "kernel.o")}
record = open(os.path.join(one, "records", "entries", entry), "rb").read()
os.makedirs(os.path.join(template, "records", "entries"))
for i in range(count):
    key = "%064x" % i
    os.mkdir(os.path.join(template, key))
    for name, data in files.items():
        with open(os.path.join(template, key, name), "wb") as f:
            f.write(data)
    with open(os.path.join(template, "records", "entries", key), "wb") as f:
        f.write(record)
    os.utime(os.path.join(template, key), (1_000_000 + i, 1_000_000 + i))
EOF_PY
cp -a "$work/template" "$work/cache"
size=$(du -sb "$work/template" | cut -f1)
half=$((size / 2))

hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$work/read.json" \
  -n stats "$cache_program --root $work/cache stats" \
  -n list "$cache_program --root $work/cache list"
hyperfine --style basic --runs "$runs" --export-json "$work/trim.json" \
  --prepare "rm -rf $work/cache && cp -a $work/template $work/cache" \
  -n trim-half "$cache_program --root $work/cache trim --max-size $half"

python3 - "$work/read.json" "$work/trim.json" "$entries" <<'EOF_PY'
import json, sys
print(f"entries: {sys.argv[3]}")
for path in sys.argv[1:3]:
    for result in json.load(open(path))["results"]:
        print(f"{result['command']:>10}  median {result['median'] * 1000:.1f} ms")
EOF_PY
