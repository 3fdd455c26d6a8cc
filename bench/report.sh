#!/usr/bin/env bash
# Benchmark of `velmic report` on a large test: POINTS results (10 million
# by default) written into a private InfluxDB, then read back side by side
# by `velmic report` and by InfluxDB's own shell dumping the same points as
# CSV (`influx -execute 'SELECT * FROM test_result' -format csv`).
#
# Then two runs of POINTS results each, with distinct run ids in one
# database, read back by `velmic report --run B --compare A` and by the
# influx shell dumping both runs' points (2 x POINTS) as CSV in one query.
#
# Then a test of DISTINCT_URLS distinct URLs (1 million by default, one
# point each: a query string that changes with every request), read back by
# `velmic report --html`.
#
# Goals (each printed as PASS/FAIL):
#  - velmic report takes at most 1.3x the time of the influx shell;
#  - velmic report's peak RSS is at most 64 MiB;
#  - velmic report --compare takes at most 1.3x the time of the influx shell
#    exporting both runs (the same 2 x POINTS points), which is 2.6x a
#    single run's export: the comparison reads and tallies each run once;
#  - over the distinct URLs, peak RSS at most 256 MiB and a page under 5 MB.
#
#   bench/report.sh [BUILD_DIR]   (default build/bench, a Release build)
#   BENCH_POINTS=10000000, BENCH_ROUNDS=3 (alternating; medians kept),
#   BENCH_DISTINCT_URLS=1000000.
#
# Installs what it lacks (cmake, g++, influxdb, influxdb-client, GNU time)
# with apt-get.  Exits 1 when a goal is missed.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench}
points=${BENCH_POINTS:-10000000}
rounds=${BENCH_ROUNDS:-3}
distinct=${BENCH_DISTINCT_URLS:-1000000}

source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" influxdb influxdb-client curl time python3

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic >/dev/null
velmic=$build/velmic

work=$(mktemp -d)
influx_pid=
cleanup() {
  [[ -n $influx_pid ]] && kill "$influx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
bench_influxd "$work/influx"
port=$influx_port
curl -s -o /dev/null -XPOST "http://127.0.0.1:$port/query" --data-urlencode 'q=CREATE DATABASE bench'
curl -s -o /dev/null -XPOST "http://127.0.0.1:$port/query" --data-urlencode 'q=CREATE DATABASE urls'
curl -s -o /dev/null -XPOST "http://127.0.0.1:$port/query" --data-urlencode 'q=CREATE DATABASE runs'

# The points of a 60-second test from $start_ns, as the load test writes
# them: to 20 URLs in turn, or (DISTINCT 1) each to a URL of its own; with
# RUN, tagged with that run id and between the run's start and end points.
write_points() {  # DATABASE POINTS DISTINCT [RUN]
python3 - "$port" "$2" "$start_ns" "$1" "$3" "${4:-}" <<'PY'
import http.client, sys
port, n, t0, db, distinct = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
run = sys.argv[6]
measurement = "test_result" + (f",run={run}" if run else "")
span = 60 * 10**9
step = span // n
urls = [f"http://bench.localhost:8080/static/asset-{i:02d}.js?v=3" for i in range(20)]
def url(i):
    return f"http://bench.localhost:8080/search?q=item-{i:07d}&page=1" if distinct else urls[i % 20]
conn = http.client.HTTPConnection("127.0.0.1", port)
batch, lines = 100000, []
def text(ns):
    s, f = divmod(ns, 10**9)
    hh, mm, ss = (s // 3600) % 24, (s // 60) % 60, s % 60
    frac = f"{f:09d}".rstrip("0")
    return f"2026-01-01 {hh:02d}:{mm:02d}:{ss:02d}" + (f".{frac}" if frac else "") + " +0000 UTC"
def post(body):
    conn.request("POST", f"/write?db={db}&precision=ns", body)
    r = conn.getresponse(); r.read()
    if r.status != 204:
        sys.exit(f"write failed: {r.status}")
def run_point(event, ns, extra=""):
    post(f'test_run,run={run} Event="{event}",Archive="bench.har",Workers=100i,'
         f'Duration={span}i,Version="bench",StartTime="{text(t0)}"{extra} {ns}\n')
if run:
    run_point("start", t0)
for i in range(n):
    start = t0 + i * step
    lat = 150000 + (i * 7919) % 3000000
    end = start + lat
    status = 200 if i % 97 else (0 if i % 2 else 503)
    lines.append(f'{measurement} EndTime="{text(end)}",Latency={lat // 10**6}i,StartTime="{text(start)}",'
                 f'Status={status}i,URL="{url(i)}" {end + 1}')
    if len(lines) == batch or i == n - 1:
        post("\n".join(lines) + "\n")
        lines = []
if run:
    end = t0 + span + 10**7
    run_point("end", end, f',EndTime="{text(end)}",Ended="deadline",Requests={n}i,Recorded={n}i,NotRecorded=0i')
PY
}
t0_ns=1767225600000000000  # 2026-01-01T00:00:00Z
start_ns=$t0_ns
echo "writing $points points..."
write_points bench "$points" 0

from=2026-01-01T00:00:00Z
to=2026-01-01T00:01:01Z
measure() {  # NAME COMMAND... -> "seconds rss_kib" appended to $work/NAME
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  cat "$work/time" >>"$work/times-$name"
}
for r in $(seq "$rounds"); do
  measure velmic "$velmic" report -u "http://127.0.0.1:$port/bench" --from "$from" --to "$to"
  measure influx influx -host 127.0.0.1 -port "$port" -database bench -format csv \
    -execute 'SELECT * FROM test_result'
done
"$velmic" report -u "http://127.0.0.1:$port/bench" --from "$from" --to "$to" | head -8

echo "writing two runs of $points points each..."
start_ns=$((t0_ns + 3600 * 1000000000))  # an hour later
write_points runs "$points" 0 bench-a
start_ns=$((t0_ns + 3720 * 1000000000))  # and two minutes more
write_points runs "$points" 0 bench-b
start_ns=$t0_ns
for r in $(seq "$rounds"); do
  measure compare "$velmic" report -u "http://127.0.0.1:$port/runs" --run bench-b --compare bench-a
  measure influx2 influx -host 127.0.0.1 -port "$port" -database runs -format csv \
    -execute 'SELECT * FROM test_result'
done
"$velmic" report -u "http://127.0.0.1:$port/runs" --run bench-b --compare bench-a | grep -A4 '^Compared' || true

echo "writing $distinct points to as many URLs..."
write_points urls "$distinct" 1
measure distinct "$velmic" report -u "http://127.0.0.1:$port/urls" --from "$from" --to "$to" \
  --html "$work/page.html"
d_time=$(cut -d' ' -f1 "$work/times-distinct")
d_rss=$(cut -d' ' -f2 "$work/times-distinct")
d_page=$(stat -c %s "$work/page.html")
v_time=$(cut -d' ' -f1 "$work/times-velmic" | median)
i_time=$(cut -d' ' -f1 "$work/times-influx" | median)
v_rss=$(cut -d' ' -f2 "$work/times-velmic" | median)
ratio=$(awk -v a="$v_time" -v b="$i_time" 'BEGIN { printf "%.2f", a / b }')
c_time=$(cut -d' ' -f1 "$work/times-compare" | median)
c_rss=$(cut -d' ' -f2 "$work/times-compare" | median)
i2_time=$(cut -d' ' -f1 "$work/times-influx2" | median)
c_ratio=$(awk -v a="$c_time" -v b="$i2_time" 'BEGIN { printf "%.2f", a / b }')
c_single=$(awk -v a="$c_time" -v b="$i_time" 'BEGIN { printf "%.2f", a / b }')
echo
echo "points: $points, rounds: $rounds (medians)"
echo "velmic report: ${v_time} s, peak RSS $((v_rss / 1024)) MiB"
echo "influx -format csv: ${i_time} s"
echo "time ratio velmic / influx: $ratio"
echo "velmic report --compare, 2 runs of $points: ${c_time} s, peak RSS $((c_rss / 1024)) MiB"
echo "influx -format csv of both runs ($((2 * points)) points): ${i2_time} s"
echo "time ratio velmic --compare / influx both runs: $c_ratio (/ influx single run: $c_single)"
echo "velmic report --html over $distinct distinct URLs: ${d_time} s, peak RSS $((d_rss / 1024)) MiB, page $d_page bytes"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.3) }' && ok=0 || ok=1; verdict $ok "time <= 1.3x influx"
(( v_rss <= 65536 )) && ok=0 || ok=1; verdict $ok "peak RSS <= 64 MiB"
awk -v r="$c_ratio" 'BEGIN { exit !(r <= 1.3) }' && ok=0 || ok=1
verdict $ok "--compare: time <= 1.3x influx exporting both runs (2.6x a single run's export)"
(( d_rss <= 262144 )) && ok=0 || ok=1; verdict $ok "distinct URLs: peak RSS <= 256 MiB"
(( d_page < 5000000 )) && ok=0 || ok=1; verdict $ok "distinct URLs: page < 5 MB"
(( fails == 0 )) || exit 1
