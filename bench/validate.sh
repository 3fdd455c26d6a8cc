#!/usr/bin/env bash
# Times `velmic validate` (release build) beside simdjson's DOM parse of the
# same archives, in one run, and reports medians, the speed ratio and peak
# memory.  Archives are generated once into bench/data/ (not checked in).
#
#   bench/validate.sh            # 3 rounds
#   ROUNDS=5 bench/validate.sh
#
# velmic's time is the whole process: start, reading the file, decoding,
# verdict.  simdjson's are two: "file" is dom::parser::load(), simdjson's own
# call for parsing a file (it reads the file and parses it, like velmic), and
# "parse" is the parse alone of the bytes already in memory, a stricter
# yardstick that leaves reading the file out.  ratio = simdjson time / velmic
# time (>= 1: velmic at least as fast).  rss/size = velmic's peak resident
# memory over the file's size.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-b-release}"
data="$root/bench/data"
rounds="${ROUNDS:-3}"

source "$root/scripts/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" libsimdjson-dev

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMIC_BUILD_BENCH=ON -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic bench_har_gen bench_simdjson_parse bench_runstat >/dev/null

mkdir -p "$data"
files=(mixed:100 mixed:500 headers:100)
for item in "${files[@]}"; do
  kind="${item%%:*}" mb="${item##*:}"
  f="$data/$kind-$mb.har"
  [[ -s "$f" ]] || "$build/bench/bench_har_gen" "$kind" "$mb" "$f"
done

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

printf '%-14s %9s %11s %8s %12s %8s %8s %8s\n' file velmic_s simdjson_file ratio simdjson_parse ratio rss_MB rss/size
for item in "${files[@]}"; do
  kind="${item%%:*}" mb="${item##*:}"
  f="$data/$kind-$mb.har"
  size=$(stat -c %s "$f")
  : >/tmp/velmic-bench-v.$$; : >/tmp/velmic-bench-s.$$
  for ((i = 0; i < rounds; i++)); do
    # Side by side: one round of each, alternating, so both see the same load.
    "$build/bench/bench_simdjson_parse" "$f" 1 >>/tmp/velmic-bench-s.$$
    "$build/bench/bench_runstat" "$build/velmic" validate "$f" 2>&1 >/dev/null | tail -1 >>/tmp/velmic-bench-v.$$
  done
  status=$(awk '{print $3}' /tmp/velmic-bench-v.$$ | sort -u | tr '\n' ' ')
  [[ "$status" == "0 " ]] || { echo "velmic validate $f: exit status $status" >&2; exit 1; }
  v=$(awk '{print $1}' /tmp/velmic-bench-v.$$ | median)
  rss=$(awk '{print $2}' /tmp/velmic-bench-v.$$ | median)
  s=$(awk '{print $1}' /tmp/velmic-bench-s.$$ | median)
  sf=$(awk '{print $2}' /tmp/velmic-bench-s.$$ | median)
  awk -v name="$kind-$mb" -v v="$v" -v s="$s" -v sf="$sf" -v rss="$rss" -v size="$size" 'BEGIN {
    printf "%-14s %9.3f %11.3f %8.2f %12.3f %8.2f %8.1f %8.2f\n", name, v, sf, sf / v, s, s / v, rss / 1024, rss * 1024 / size }'
  rm -f /tmp/velmic-bench-v.$$ /tmp/velmic-bench-s.$$
done
