#!/usr/bin/env bash
# Benchmark of `velmic report` on a large test: POINTS results (10 million
# by default) written into a private InfluxDB, then read back side by side
# by `velmic report` and by InfluxDB's own shell dumping the same points as
# CSV (`influx -execute 'SELECT * FROM test_result' -format csv`).
#
# Then a test of DISTINCT_URLS distinct URLs (1 million by default, one
# point each: a query string that changes with every request), read back by
# `velmic report --html`.
#
# Goals (each printed as PASS/FAIL):
#  - velmic report takes at most 1.3x the time of the influx shell;
#  - velmic report's peak RSS is at most 64 MiB;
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

# The points of a 60-second test, as the load test writes them: to 20 URLs
# in turn, or (DISTINCT 1) each to a URL of its own.
write_points() {  # DATABASE POINTS DISTINCT
python3 - "$port" "$2" "$start_ns" "$1" "$3" <<'PY'
import http.client, sys
port, n, t0, db, distinct = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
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
for i in range(n):
    start = t0 + i * step
    lat = 150000 + (i * 7919) % 3000000
    end = start + lat
    status = 200 if i % 97 else (0 if i % 2 else 503)
    lines.append(f'test_result EndTime="{text(end)}",Latency={lat // 10**6}i,StartTime="{text(start)}",'
                 f'Status={status}i,URL="{url(i)}" {end + 1}')
    if len(lines) == batch or i == n - 1:
        conn.request("POST", f"/write?db={db}&precision=ns", "\n".join(lines) + "\n")
        r = conn.getresponse(); r.read()
        if r.status != 204:
            sys.exit(f"write failed: {r.status}")
        lines = []
PY
}
start_ns=1767225600000000000  # 2026-01-01T00:00:00Z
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
echo
echo "points: $points, rounds: $rounds (medians)"
echo "velmic report: ${v_time} s, peak RSS $((v_rss / 1024)) MiB"
echo "influx -format csv: ${i_time} s"
echo "time ratio velmic / influx: $ratio"
echo "velmic report --html over $distinct distinct URLs: ${d_time} s, peak RSS $((d_rss / 1024)) MiB, page $d_page bytes"
fails=0
if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.3) }'; then echo "PASS  time <= 1.3x influx"; else echo "FAIL  time <= 1.3x influx"; fails=1; fi
if (( v_rss <= 65536 )); then echo "PASS  peak RSS <= 64 MiB"; else echo "FAIL  peak RSS <= 64 MiB"; fails=1; fi
if (( d_rss <= 262144 )); then echo "PASS  distinct URLs: peak RSS <= 256 MiB"; else echo "FAIL  distinct URLs: peak RSS <= 256 MiB"; fails=1; fi
if (( d_page < 5000000 )); then echo "PASS  distinct URLs: page < 5 MB"; else echo "FAIL  distinct URLs: page < 5 MB"; fails=1; fi
exit "$fails"
