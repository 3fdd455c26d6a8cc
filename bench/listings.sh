#!/usr/bin/env bash
# Times `velmic dump` and `velmic curl` beside `velmic validate` on the same
# headers-heavy archive, alternating in one run: the listings must cost little
# beside the reading (goal: each at most 1.5x validate).  Output goes to
# /dev/null; the archive is generated once into bench/data/.
#
#   bench/listings.sh            # 5 rounds
#   ROUNDS=9 FILE=mixed:100 bench/listings.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
data="$root/bench/data"
rounds="${ROUNDS:-5}"
item="${FILE:-headers:100}"

source "$root/scripts/lib.sh"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" libsimdjson-dev

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMIC_BUILD_BENCH=ON -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic bench_har_gen bench_runstat >/dev/null

kind="${item%%:*}" mb="${item##*:}"
f="$data/$kind-$mb.har"
mkdir -p "$data"
[[ -s "$f" ]] || "$build/bench/bench_har_gen" "$kind" "$mb" "$f"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for ((i = 0; i < rounds; i++)); do
  for cmd in validate dump curl; do
    # bench_runstat prints "seconds rss_kb status" on its last line of stderr.
    "$build/bench/bench_runstat" "$build/velmic" "$cmd" "$f" 2>&1 >/dev/null | tail -1 >>"$tmp/$cmd"
  done
done

v=$(awk '{print $1}' "$tmp/validate" | median)
printf '%-10s %10s %8s\n' command median_s ratio
ok=1
for cmd in validate dump curl; do
  t=$(awk '{print $1}' "$tmp/$cmd" | median)
  r=$(awk -v t="$t" -v v="$v" 'BEGIN {printf "%.2f", t / v}')
  printf '%-10s %10.3f %8s\n' "$cmd" "$t" "$r"
  awk -v r="$r" 'BEGIN {exit !(r > 1.5)}' && ok=0
done
[[ $ok == 1 ]] || { echo "a listing costs more than 1.5x validate" >&2; exit 1; }
