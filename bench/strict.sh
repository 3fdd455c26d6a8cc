#!/usr/bin/env bash
# Times `velmic validate --strict` beside plain `velmic validate` and the npm
# har-validator (bench/har_validator.js under node) on the same headers-heavy
# archive, in alternating rounds, and reports medians, ratios and peak memory.
# Goals: --strict at most 1.5x plain validate, and at least 10x faster than
# har-validator.  The archive is generated once into bench/data/;
# har-validator is installed with npm into bench/data/npm (not checked in).
#
#   bench/strict.sh              # 5 rounds
#   ROUNDS=9 FILE=mixed:100 bench/strict.sh
#
# Every time is the whole process: start, reading the file, checking it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
data="$root/bench/data"
rounds="${ROUNDS:-5}"
item="${FILE:-headers:100}"
npm_dir="$data/npm"

source "$root/scripts/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" libsimdjson-dev
# node and npm may come from elsewhere than Debian's packages; only a missing
# command is installed.
command -v node >/dev/null || velmic_install_missing nodejs
command -v npm >/dev/null || velmic_install_missing npm
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_build velmic bench_har_gen bench_runstat
bench_archive

if [[ ! -d "$npm_dir/node_modules/har-validator" ]]; then
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --silent har-validator@5.1.5 >/dev/null
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {  # name, command...: one round, "seconds rss_kb status" appended to $tmp/name
  local name="$1"
  shift
  "$build/bench/bench_runstat" "$@" 2>&1 >/dev/null | tail -1 >>"$tmp/$name"
}
for ((i = 0; i < rounds; i++)); do
  run validate "$build/velmic" validate "$f"
  run strict "$build/velmic" validate --strict "$f"
  NODE_PATH="$npm_dir/node_modules" run har-validator node --max-old-space-size=8192 \
    "$root/bench/har_validator.js" "$f"
done

for name in validate strict har-validator; do
  status=$(awk '{print $3}' "$tmp/$name" | sort -u | tr '\n' ' ')
  [[ "$status" == "0 " ]] || { echo "$name on $f: exit status $status" >&2; exit 1; }
done

v=$(awk '{print $1}' "$tmp/validate" | median)
s=$(awk '{print $1}' "$tmp/strict" | median)
printf '%-14s %10s %8s %8s\n' program median_s vs_plain rss_MB
for name in validate strict har-validator; do
  t=$(awk '{print $1}' "$tmp/$name" | median)
  rss=$(awk '{print $2}' "$tmp/$name" | median)
  awk -v n="$name" -v t="$t" -v v="$v" -v rss="$rss" \
    'BEGIN {printf "%-14s %10.3f %8.2f %8.1f\n", n, t, t / v, rss / 1024}'
done
h=$(awk '{print $1}' "$tmp/har-validator" | median)
awk -v s="$s" -v v="$v" -v h="$h" 'BEGIN {
  printf "strict / plain validate: %.2f (goal <= 1.5)\n", s / v
  printf "har-validator / strict:  %.1f (goal >= 10)\n", h / s
  exit !(s / v <= 1.5 && h / s >= 10) }' || { echo "a goal was missed" >&2; exit 1; }
