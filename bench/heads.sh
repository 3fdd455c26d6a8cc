#!/usr/bin/env bash
# Benchmark of `velmic load` against nginx answering with a small head
# (about 200 bytes) and with a 16 KiB head (the same answer and sixteen
# header lines of a kilobyte), side by side in one run over loopback.
#
# Goal (printed as PASS/FAIL): requests per client CPU-second with the
# 16 KiB head >= 0.8x those with the small head: a head costs the client its
# bytes and nothing more (no waits, no time-outs), and every request of both
# runs is answered (no Status 0 among them).
#
#   bench/heads.sh [BUILD_DIR]    (default build/bench, a Release build)
#   BENCH_SECONDS=10 by default: the length of every run;
#   BENCH_ROUNDS=3 by default: runs per head (median kept).
#
# Exits 1 when the goal is missed.  Needs nginx, taskset and GNU time; 12
# cores for nginx (0-3) and the client (4-11) to have cores of their own.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_PACKAGES[@]}" nginx time libsimdjson-dev
root=$src
build=${1:-$src/build/bench}
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
bench_build velmic
velmic=$build/velmic

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

fill=$(head -c 1000 /dev/zero | tr '\0' 'f')
big_headers=
for i in $(seq 16); do big_headers+="add_header X-Fill-$i $fill; "; done
web_port=$(bench_free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log combined buffer=256k flush=1s;
$(bench_nginx_paths "$work/nginx")
  server {
    listen 127.0.0.1:$web_port backlog=65535 reuseport;
    location = /small { add_header X-Fill-0 ssssssssssssssssssssssssssssssssssssssss; return 200 ok; }
    location = /big { $big_headers return 200 ok; }
  }
}
CONF
taskset -c 0-3 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/small" || true) == 200 ]] && break
  sleep 0.1
done
small_head=$(curl -s -D - -o /dev/null "http://127.0.0.1:$web_port/small" | wc -c)
big_head=$(curl -s -D - -o /dev/null "http://127.0.0.1:$web_port/big" | wc -c)
echo "heads: small $small_head bytes, big $big_head bytes"

for h in small big; do
  cat >"$work/$h.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"http://127.0.0.1:$web_port/$h","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR
done
no_influx="http://127.0.0.1:$(bench_free_port)/off"
served() { sleep 1.5; wc -l <"$work/nginx/access.log"; }

# One run of 10 workers; sets rate, cpu, per_cpu and failed (Status 0).
measure() {  # HEAD
  local before after user sys
  before=$(served)
  /usr/bin/time -f "%U %S" -o "$work/time" taskset -c 4-11 \
    "$velmic" load -w 10 -d "$secs" -u "$no_influx" "$work/$1.har" >"$work/out" 2>"$work/err" || true
  after=$(served)
  read -r user sys < <(tail -n 1 "$work/time")
  count=$((after - before))
  rate=$(awk -v n="$count" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  per_cpu=$(awk -v n="$count" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? n / c : 0) }')
  failed=$(grep -c 'level=error' "$work/err" || true)
}

printf '%-6s %10s %9s %12s %8s\n' head req/s cpu_s req/cpu_s failed
declare -A per=()
failures=0
for round in $(seq "$rounds"); do
  for h in small big; do
    measure "$h"
    printf '%-6s %10s %9s %12s %8s\n' "$h" "$rate" "$cpu" "$per_cpu" "$failed"
    per[$h]="${per[$h]:-} $per_cpu"
    failures=$((failures + failed))
  done
done
small=$(median <<<"${per[small]}")
big=$(median <<<"${per[big]}")
ratio=$(awk -v b="$big" -v s="$small" 'BEGIN { printf "%.2f", (s > 0 ? b / s : 0) }')
echo "median requests per client CPU-second: small $small, big $big, ratio $ratio"
fails=0
if awk -v r="$ratio" 'BEGIN { exit !(r >= 0.8) }'; then
  echo "PASS  16 KiB head: $ratio x the small head's requests per client CPU-second (goal >= 0.8)"
else
  echo "FAIL  16 KiB head: $ratio x the small head's requests per client CPU-second (goal >= 0.8)"
  fails=1
fi
if [[ $failures == 0 ]]; then
  echo "PASS  no failed request"
else
  echo "FAIL  $failures failed requests"
  fails=1
fi
exit "$fails"
