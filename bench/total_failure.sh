#!/usr/bin/env bash
# `velmic load` when every request fails at once, recording into a real
# InfluxDB: a port on which nothing listens (each connection refused) and an
# entry refused before connecting (an invalid port).  No exchange ever waits,
# so the loops run flat out.
#
# Goals (each printed as PASS/FAIL), for each kind, 10 workers:
#  - every result made is a point: the error lines (one per result) equal
#    InfluxDB's count, and no line says results were not recorded;
#  - peak resident memory at most 64 MiB above the memory at the start of
#    the test;
#  - the command ends within 15 s of its duration, with status 0.
#
#   bench/total_failure.sh [BUILD_DIR]   (default build/bench, a Release build)
#   BENCH_SECONDS=30 by default: the length of every run.
#
# Exits 1 when a goal is missed.  Needs influxd and curl.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_PACKAGES[@]}" influxdb curl libsimdjson-dev
root=$src
build=${1:-$src/build/bench}
secs=${BENCH_SECONDS:-30}
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
bench_build velmic
velmic=$build/velmic

work=$(mktemp -d)
influx_pid=
cleanup() {
  [[ -n $influx_pid ]] && kill "$influx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_influxd "$work/influx"
count_points() {  # DB
  curl -s -G "http://127.0.0.1:$influx_port/query" -H 'Accept: application/csv' \
    --data-urlencode "db=$1" --data-urlencode 'q=SELECT COUNT(Status) FROM test_result' |
    tail -n 1 | cut -d, -f4
}

fails=0

printf '%-26s %10s %10s %9s %9s %7s %6s\n' kind made recorded start_kib peak_kib secs status
for kind in refused-port refused-before-connecting; do
  case $kind in
    refused-port) url="http://127.0.0.1:$(bench_free_port)/refused" ;;
    *) url="http://127.0.0.1:99999/never" ;;
  esac
  cat >"$work/$kind.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"$url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR
  db=${kind//-/_}
  t0=$(date +%s.%N)
  "$velmic" load -w 10 -d "$secs" -u "http://127.0.0.1:$influx_port/$db" "$work/$kind.har" \
    >"$work/out" 2>"$work/err" &
  pid=$!
  start=
  peak=0
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    if [[ -n $rss ]]; then
      [[ -z $start ]] && grep -q 'Starting load test' "$work/err" && start=$rss
      ((rss > peak)) && peak=$rss
    fi
    sleep 0.2
  done
  set +e
  wait "$pid"
  status=$?
  set -e
  took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  made=$(grep -c 'level=error' "$work/err" || true)
  recorded=$(count_points "$db")
  printf '%-26s %10s %10s %9s %9s %7s %6s\n' "$kind" "$made" "$recorded" "${start:-?}" "$peak" "$took" "$status"
  lost=0
  if grep -q 'not recorded' "$work/err"; then lost=1; fi
  ok=1
  [[ $made == "$recorded" && $lost == 0 && $made -gt 0 ]] || ok=0
  verdict $((1 - ok)) "$kind: every result a point ($made made, $recorded recorded)"
  ok=1
  [[ -n $start ]] && ((peak - start <= 65536)) || ok=0
  verdict $((1 - ok)) "$kind: peak RSS within 64 MiB of the start (${start:-?} -> $peak KiB)"
  ok=1
  [[ $status == 0 ]] && awk -v t="$took" -v s="$secs" 'BEGIN { exit !(t <= s + 15) }' || ok=0
  verdict $((1 - ok)) "$kind: ended after ${took}s with status $status"
done
exit "$fails"
