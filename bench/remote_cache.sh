#!/bin/sh
# What the remote kernel store saves and costs, against nginx with WebDAV PUT on the loopback
# address, side by side in one hyperfine run of 64-tile builds with the stand-in SDK:
#   local hit    the entry is in the local cache (a store is named, and not asked)
#   remote hit   empty local cache, the entry in the store: GET, check, publish locally
#   cold local   empty local cache, no store: popc and pop-objdump run
#   remote miss  empty local cache and store: GET (404), compile, PUT
# Prints hyperfine's table, then each median and the remote hit's cost over a local hit.
# Usage: bench/remote_cache.sh [runs]
#   BRELVANE_BUILD=DIR  measure the build in DIR (default: build the release preset, build/release)
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=bench/common.sh
. bench/common.sh
runs=${1:-30}

bench_build brelvane
nginx=$(command -v nginx || echo /usr/sbin/nginx)

bench_work
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
brelvane=$(realpath "$build/codegen/bin/brelvane")
sdk=$(realpath "$build/sdk")

# A free port of the loopback address, and nginx on it with everything in $work.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www/kernels"
cat >"$work/nginx.conf" <<EOF_CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  client_max_body_size 64m;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /kernels/ {
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
EOF_CONF
"$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pid=$!
tries=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { cat "$work/error.log"; exit 1; }
  sleep 0.05
done
store="http://127.0.0.1:$port/kernels"

# One build fills the store and the local cache that the local hits use.
IPU_KERNEL_CACHE="$work/warm" IPU_KERNEL_CACHE_REMOTE=$store "$brelvane" --sdk "$sdk" --tiles 64 "$work/out.ipuexe" >/dev/null
object=$(ls "$work/www/kernels")
cp "$work/www/kernels/$object" "$work/object"

command="$brelvane --sdk $sdk --tiles 64 $work/out.ipuexe"
hyperfine -N --style basic --warmup 3 --runs "$runs" --export-csv "$work/remote.csv" \
  --prepare 'true' \
  --prepare "rm -rf $work/empty" \
  --prepare "rm -rf $work/cold" \
  --prepare "rm -rf $work/first $work/www/kernels/$object" \
  -n "local hit" "env IPU_KERNEL_CACHE=$work/warm IPU_KERNEL_CACHE_REMOTE=$store $command" \
  -n "remote hit" "env IPU_KERNEL_CACHE=$work/empty IPU_KERNEL_CACHE_REMOTE=$store $command" \
  -n "cold local" "env IPU_KERNEL_CACHE=$work/cold $command" \
  -n "remote miss" "env IPU_KERNEL_CACHE=$work/first IPU_KERNEL_CACHE_REMOTE=$store $command"
# The last case leaves the store filled again, as the remote hits found it.
test -f "$work/www/kernels/$object"

echo
awk -F, 'NR > 1 { median[NR - 1] = $4 * 1000; name[NR - 1] = $1
                  printf "%-12s median %7.2f ms\n", $1, $4 * 1000 }
         END { printf "a remote hit costs %.2f ms over a local hit (%.1fx) and saves %.2f ms against a cold local compile\n",
                      median[2] - median[1], median[2] / median[1], median[3] - median[2] }' "$work/remote.csv"
