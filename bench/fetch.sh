#!/usr/bin/env bash
# Benchmark of `velmic fetch` on one large body: a loopback server generates
# a 1 GiB body while sending it; velmic fetch and `curl -o` each download it
# three times in the same run.  Goals: the peak RSS of velmic stays under
# 64 MiB (the body is streamed, never held) and its median time is within
# 1.5x of curl's.
#
#   bench/fetch.sh [BUILD_DIR]     (default: build/bench, a Release build)
#
# Exits 1 when a goal is missed.  Installs what is missing (curl, simdjson
# and what the build needs) with apt-get first.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench}
size=$((1024 * 1024 * 1024))
rounds=3
rss_limit_kib=$((64 * 1024))

source "$src/scripts/lib.sh"
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" libsimdjson-dev curl

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_BENCH=ON \
  -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic bench_fetch_server bench_runstat >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/bench_fetch_server" "$size" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port/big.bin"
cat >"$work/big.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"$url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR


check_size() {
  local got
  got=$(stat -c %s "$1")
  if [[ $got != "$size" ]]; then
    echo "bench/fetch.sh: $1 has $got bytes, want $size" >&2
    exit 1
  fi
}

: >"$work/velmic.times"
: >"$work/velmic.rss"
: >"$work/curl.times"
for round in $(seq "$rounds"); do
  dir="$work/run$round"
  mkdir "$dir"
  (cd "$dir" && "$build/bench/bench_runstat" "$build/velmic" fetch "$work/big.har" 2>"$work/t")
  check_size "$dir"/velmic-fetch-*/big.bin
  read -r secs rss _ < <(tail -1 "$work/t")
  echo "$secs" >>"$work/velmic.times"
  echo "$rss" >>"$work/velmic.rss"
  rm -rf "$dir"

  "$build/bench/bench_runstat" curl -s -o "$work/curl.bin" "$url" 2>"$work/t"
  check_size "$work/curl.bin"
  read -r secs _ _ < <(tail -1 "$work/t")
  echo "$secs" >>"$work/curl.times"
  rm -f "$work/curl.bin"
  echo "round $round: velmic $(tail -1 "$work/velmic.times") s, $(tail -1 "$work/velmic.rss") KiB; curl $secs s"
done

v_time=$(median <"$work/velmic.times")
v_rss=$(median <"$work/velmic.rss")
v_rss_max=$(sort -g "$work/velmic.rss" | tail -1)
c_time=$(median <"$work/curl.times")
ratio=$(awk -v v="$v_time" -v c="$c_time" 'BEGIN { printf "%.2f", (c > 0 ? v / c : 0) }')
mib_s=$(awk -v t="$v_time" 'BEGIN { printf "%.0f", (t > 0 ? 1024 / t : 0) }')
echo "median: velmic fetch ${v_time} s (${mib_s} MiB/s), peak RSS ${v_rss} KiB (max ${v_rss_max}); curl -o ${c_time} s; ratio ${ratio}"

status=0
if ((v_rss_max >= rss_limit_kib)); then
  echo "FAIL: peak RSS ${v_rss_max} KiB is not under ${rss_limit_kib} KiB" >&2
  status=1
fi
if awk -v r="$ratio" 'BEGIN { exit !(r > 1.5) }'; then
  echo "FAIL: velmic fetch is ${ratio}x slower than curl (limit 1.5x)" >&2
  status=1
fi
exit $status
