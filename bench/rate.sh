#!/usr/bin/env bash
# Benchmark of `velmic load --rate` (the open model) against nginx serving a
# 100-byte file over loopback, nginx started as bench/load.sh starts it (4
# workers on cores 0-3, the client on 4-11) and logging each request's time
# to the millisecond, so that arrivals are counted at the server.
#
# Goals (each printed as PASS/FAIL):
#  - --rate 20000 (the archive is one request, so 20,000 requests/s): every
#    whole second's count at the server within 2% of the target, and the
#    start delay's p99 (Start - Scheduled) at most 1 ms;
#  - a --stage ramp (5,000/s held 2 s, then up to 15,000/s over 4 s): each
#    second's count within 5% of the ramp's integral over it;
#  - nginx stopped (SIGSTOP) for 1 s mid-test at 1,000/s with a cap of 2,000
#    passes: p99 from the schedule (End - Scheduled) >= 400 ms while the
#    service time's p50 (End - Start, nearly all outside the stall) stays
#    below 1 ms; with a cap of 100, missed > 0 and --fail-if 'missed>0'
#    exits 99.
# Rounds alternate the steady and the ramp runs; medians are kept.
#
#   bench/rate.sh [BUILD_DIR]    (default build/bench, a Release build)
#   BENCH_ROUNDS=3 by default.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
root=$src
build=${1:-$src/build/bench}
rounds=${BENCH_ROUNDS:-3}
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
bench_build velmic
velmic=$build/velmic

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && { kill -CONT "$nginx_pid" 2>/dev/null; pkill -CONT -P "$nginx_pid" 2>/dev/null; kill "$nginx_pid" 2>/dev/null; } || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

web_port=$(bench_free_port)
mkdir -p "$work/www" "$work/nginx"
head -c 100 /dev/zero | tr '\0' 'x' >"$work/www/f100"
cat >"$work/nginx/nginx.conf" <<CONF
$(bench_nginx_main 4 "$work/nginx")
http {
  log_format t '\$msec';
  access_log $work/nginx/access.log t buffer=256k flush=1s;
$(bench_nginx_paths "$work/nginx")
  server {
    listen 127.0.0.1:$web_port backlog=65535 reuseport;
    root $work/www;
  }
}
CONF
taskset -c 0-3 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
bench_nginx_up "$web_port"
url="http://127.0.0.1:$web_port/f100"
cat >"$work/bench.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"$url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR
no_influx="http://127.0.0.1:$(bench_free_port)/off"
client=4-11

# Runs velmic with ARGS; the counts per whole second of the test at the
# server go to $work/seconds ("SECOND COUNT" lines, from the test's start as
# the first logged request), the end report to $work/err.
run() {
  sleep 1.5
  : >"$work/nginx/access.log"
  set +e
  taskset -c "$client" "$velmic" load -u "$no_influx" "$@" "$work/bench.har" >/dev/null 2>"$work/err"
  status=$?
  set -e
  sleep 1.5
  awk 'NR == 1 { t0 = $1 } { s = int($1 - t0); n[s]++ } END { for (s in n) print s, n[s] }' \
    "$work/nginx/access.log" | sort -n >"$work/seconds"
}
# A row of the end report's times from the schedule: its column COL (1 p50,
# 4 p99), in ms.
schedule() { awk -v row="$1" -v col="$2" '$0 ~ "^" row " " { sub("^" row " +", ""); split($0, f, " +"); print f[col] }' "$work/err"; }
service_p50() { awk '/^total / && NF == 8 { print $2 }' "$work/err" | tail -n 1; }
# The worst relative error of whole seconds FROM..TO against EXPECT (an awk
# expression of s, the second).
worst() {
  awk -v from="$1" -v to="$2" "{ s = \$1; if (s < from || s > to) next; e = ($3);
    d = (\$2 - e) / e; if (d < 0) d = -d; if (d > w) w = d } END { printf \"%.4f\", w }" "$work/seconds"
}

declare -a steady_err=() steady_delay=() ramp_err=()
printf '%-6s %-7s %12s %14s\n' round run worst_sec_err delay_p99_ms
for round in $(seq "$rounds"); do
  run --rate 20000 -w 400 -d 6
  e=$(worst 1 4 20000)
  d=$(schedule "start delay" 4)
  printf '%-6s %-7s %12s %14s\n' "$round" steady "$e" "$d"
  steady_err+=("$e"); steady_delay+=("$d")
  # 5,000/s for 2 s, then 5,000 + 2,500 t for 4 s: second s's count is the
  # mean of the rate over it.
  run --rate 1 --stage 0s:5000 --stage 2s:5000 --stage 4s:15000 -w 1000
  e=$(worst 0 5 's < 2 ? 5000 : 5000 + 2500 * (s - 2) + 1250')
  printf '%-6s %-7s %12s %14s\n' "$round" ramp "$e" -
  ramp_err+=("$e")
done
se=$(median <<<"${steady_err[*]}")
sd=$(median <<<"${steady_delay[*]}")
re=$(median <<<"${ramp_err[*]}")
echo
ge 0.02 "$se" && ok=0 || ok=1; verdict $ok "--rate 20000: worst second off by $(awk -v e="$se" 'BEGIN{printf "%.2f", e*100}')% of the target (goal 2%)"
ge 1 "$sd" && ok=0 || ok=1; verdict $ok "--rate 20000: start delay p99 $sd ms (goal <= 1 ms)"
ge 0.05 "$re" && ok=0 || ok=1; verdict $ok "--stage ramp: worst second off by $(awk -v e="$re" 'BEGIN{printf "%.2f", e*100}')% of the ramp (goal 5%)"

# A stall: nginx stopped for 1 s, 3 s into a 6 s test at 1,000/s.
stall() {
  ( sleep 3; kill -STOP "$nginx_pid"; pkill -STOP -P "$nginx_pid"; sleep 1
    pkill -CONT -P "$nginx_pid"; kill -CONT "$nginx_pid" ) &
  local stopper=$!
  run --rate 1000 -d 6 "$@"
  wait "$stopper" || true
}
stall -w 2000
p99=$(schedule response 4)
svc=$(service_p50)
echo "stall, cap 2000: p99 from the schedule $p99 ms, service time p50 $svc ms"
ge "$p99" 400 && ok=0 || ok=1; verdict $ok "stall: p99 from the schedule $p99 ms (goal >= 400 ms)"
ge 1 "$svc" && ok=0 || ok=1; verdict $ok "stall: service time p50 $svc ms (goal < 1 ms)"
stall -w 100 --fail-if 'missed>0'
missed=$(awk '/^Missed:/ { print $2 }' "$work/err")
echo "stall, cap 100: $missed missed, exit status $status"
[[ ${missed:-0} -gt 0 && $status == 99 ]] && ok=0 || ok=1
verdict $ok "stall below the cap: $missed missed, --fail-if 'missed>0' exits $status (goal > 0 and 99)"
exit $((fails > 0))
