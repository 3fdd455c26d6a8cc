#!/usr/bin/env bash
# Benchmark of `velmic load` against ab (no keep-alive) and hey
# (-disable-keepalive), side by side in one run, on nginx serving a 100-byte
# file over loopback; every tool opens a fresh connection per request and
# requests are counted at the server (its access log).
#
# Goals (each printed as PASS/FAIL):
#  - request rate of velmic >= 1.1x the faster of ab and hey, at 10 and 100
#    workers, with (a) client and server sharing two cores and (b) nginx with
#    4 workers on 4 cores and the client on 8 others;
#  - velmic's requests per client CPU-second >= 1.0x ab's, in both;
#  - over https (nginx, TLS 1.3, no session reuse: a full handshake per
#    request for every tool), pinning (b): rate >= the faster of ab and hey;
#  - at 1 worker, velmic's median time to headers (EndTime - StartTime of its
#    recorded results) within 0.02 ms of a bare socket client's;
#  - 1,000 workers at most 64 MiB peak RSS, 10,000 at most 256 MiB and
#    without a failure of the tool itself;
#  - recording to a real InfluxDB (every point with its run tag, and the
#    failures' Error field) costs at most 5% of the request rate: the same
#    load with -u to it and with -u to a closed port, rounds alternated, on
#    an archive that always succeeds and on one where every other request is
#    refused.
#
#   bench/load.sh [BUILD_DIR]    (default build/bench, a Release build)
#   BENCH_SECONDS=10 by default: the length of every run;
#   BENCH_ROUNDS=3 by default: runs per tool and configuration (median kept);
#   BENCH_ONLY=recording: only the recording rows (pinning b, 100 workers).
#
# Exits 1 when a goal is missed.  Needs ab, hey, nginx, influxd, taskset and
# GNU time; 12 cores for pinning (b).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_PACKAGES[@]}" apache2-utils hey libsimdjson-dev time
build=${1:-$src/build/bench}
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
only=${BENCH_ONLY:-}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_BENCH=ON \
  -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic bench_ttfb_client >/dev/null
velmic=$build/velmic
bare=$build/bench/bench_ttfb_client

work=$(mktemp -d)
chmod 755 "$work"
pids=()
nginx_pid=
cleanup() {
  local p
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
free_port() { bench_free_port; }

fails=0

# --- InfluxDB, for the recording and time-to-headers runs ---------------------
# InfluxDB gets cores of its own (12-14), away from both pinnings.
bench_influxd "$work/influx" 12-14
pids+=("$influx_pid")
influx_query() {  # DB QUERY -> CSV
  curl -s -G "http://127.0.0.1:$influx_port/query" -H 'Accept: application/csv' \
    --data-urlencode "db=$1" --data-urlencode "q=$2"
}
no_influx="http://127.0.0.1:$(free_port)/off"

# --- nginx --------------------------------------------------------------------
web_port=$(free_port)
tls_port=$(free_port)
mkdir -p "$work/www" "$work/nginx" "$work/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE 2>/dev/null
head -c 100 /dev/zero | tr '\0' 'x' >"$work/www/f100"
start_nginx() {  # WORKERS CPUS
  [[ -n $nginx_pid ]] && { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; }
  : >"$work/nginx/access.log"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $1;
worker_rlimit_nofile 200000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 65536; multi_accept on; }
http {
  access_log $work/nginx/access.log combined buffer=256k flush=1s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$web_port backlog=65535 reuseport;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$tls_port ssl backlog=65535 reuseport;
    root $work/www;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    ssl_protocols TLSv1.3;
    # Every request a full handshake, whatever the client offers.
    ssl_session_tickets off;
    ssl_session_cache off;
  }
}
CONF
  taskset -c "$2" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/f100" || true) == 200 ]] && break
    sleep 0.1
  done
}
served() { sleep 1.5; wc -l <"$work/nginx/access.log"; }

url="http://127.0.0.1:$web_port/f100"
cat >"$work/bench.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"$url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR
tls_url="https://127.0.0.1:$tls_port/f100"
sed "s|$url|$tls_url|" "$work/bench.har" >"$work/bench-tls.har"
# Every other request refused (nothing listens there): each of those is
# recorded with its Error field.
refused_url="http://127.0.0.1:$(free_port)/f100"
cat >"$work/bench-err.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"$url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}},
 {"request":{"method":"GET","url":"$refused_url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR

# What load recorded into DB: its points, those with an Error field, and
# the run ids their tag holds (one run: one id).
recorded() {  # DB
  local points errors runs
  points=$(influx_query "$1" "SELECT COUNT(Latency) FROM test_result" | tail -n 1 | cut -d, -f4)
  errors=$(influx_query "$1" "SELECT COUNT(Error) FROM test_result" | tail -n 1 | cut -d, -f4)
  runs=$(influx_query "$1" 'SHOW TAG VALUES FROM test_result WITH KEY = "run"' | tail -n +2 | wc -l)
  echo "         round $round: ${points:-0} points recorded (${errors:-0} with Error, run ids $runs) of $count requests served"
}

# Runs one tool pinned to CPUS; sets rate (requests/s at the server), cpu
# (user+sys seconds of the client), rss (KiB) and status.
measure() {  # CPUS COMMAND...
  local cpus=$1
  shift
  local before after elapsed user sys
  before=$(served)
  set +e
  /usr/bin/time -f "%e %U %S %M %x" -o "$work/time" taskset -c "$cpus" "$@" >"$work/out" 2>"$work/err"
  set -e
  after=$(served)
  read -r elapsed user sys rss status < <(tail -n 1 "$work/time")
  count=$((after - before))
  rate=$(awk -v n="$count" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  per_cpu=$(awk -v n="$count" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? n / c : 0) }')
}

printf '%-8s %-6s %-18s %10s %9s %12s %10s\n' pinning conc tool req/s cpu_s req/cpu_s rss_kib
row() { printf '%-8s %-6s %-18s %10s %9s %12s %10s\n' "$1" "$2" "$3" "$rate" "$cpu" "$per_cpu" "$rss"; }


# Each configuration runs every tool once per round, interleaved, and keeps
# the median, so that a burst of load elsewhere on the machine hits all
# tools alike.
declare -A R C rounds_of
pins="a b" concs="10 100"
[[ $only == recording ]] && { pins=b; concs=100; }
for pin in $pins; do
  if [[ $pin == a ]]; then start_nginx 2 0,1; client=0,1; else start_nginx 4 0-3; client=4-11; fi
  for conc in $concs; do
    declare -A rates=() cpus=()
    tools="ab hey velmic"
    [[ $pin == b && $conc == 100 ]] && tools="$tools velmic+influx velmic-err velmic-err+influx"
    [[ $pin == b ]] && tools="$tools ab-tls hey-tls velmic-tls"
    [[ $only == recording ]] && tools="velmic velmic+influx velmic-err velmic-err+influx"
    for round in $(seq "$rounds"); do
      for tool in $tools; do
        case $tool in
          ab) measure "$client" ab -q -r -s 30 -t "$secs" -n 100000000 -c "$conc" "$url" ;;
          hey) measure "$client" hey -z "${secs}s" -c "$conc" -disable-keepalive "$url" ;;
          ab-tls) measure "$client" ab -q -r -s 30 -f TLS1.3 -t "$secs" -n 100000000 -c "$conc" "$tls_url" ;;
          hey-tls) measure "$client" hey -z "${secs}s" -c "$conc" -disable-keepalive "$tls_url" ;;
          velmic-tls)
            measure "$client" env SSL_CERT_FILE="$work/tls/cert.pem" "$velmic" load -w "$conc" -d "$secs" -u "$no_influx" "$work/bench-tls.har" ;;
          velmic) measure "$client" "$velmic" load -w "$conc" -d "$secs" -u "$no_influx" "$work/bench.har" ;;
          velmic-err) measure "$client" "$velmic" load -w "$conc" -d "$secs" -u "$no_influx" "$work/bench-err.har" ;;
          velmic+influx | velmic-err+influx)
            db=rec$round har=$work/bench.har
            [[ $tool == velmic-err+influx ]] && { db=err$round; har=$work/bench-err.har; }
            measure "$client" "$velmic" load -w "$conc" -d "$secs" -u "http://127.0.0.1:$influx_port/$db" "$har"
            recorded $db
            ;;
        esac
        row "$pin" "$conc" "$tool"
        rates[$tool]="${rates[$tool]:-} $rate"
        cpus[$tool]="${cpus[$tool]:-} $per_cpu"
      done
    done
    for tool in $tools; do
      R[$pin,$conc,$tool]=$(median <<<"${rates[$tool]}")
      rounds_of[$pin,$conc,$tool]=${rates[$tool]}
      C[$pin,$conc,$tool]=$(median <<<"${cpus[$tool]}")
      printf '%-8s %-6s %-18s %10s %9s %12s   (median of %d)\n' "$pin" "$conc" "$tool" \
        "${R[$pin,$conc,$tool]}" - "${C[$pin,$conc,$tool]}" "$rounds"
    done
  done
done

echo
for pin in $pins; do
  for conc in $concs; do
    [[ $only == recording ]] && continue
    best=${R[$pin,$conc,ab]}
    if (( ${R[$pin,$conc,hey]} > best )); then best=${R[$pin,$conc,hey]}; fi
    rratio=$(awk -v v="${R[$pin,$conc,velmic]}" -v b="$best" 'BEGIN { printf "%.2f", (b > 0 ? v / b : 0) }')
    ge "$rratio" 1.1 && ok=0 || ok=1; verdict $ok "rate ($pin, $conc workers): velmic ${R[$pin,$conc,velmic]}/s vs best of ab/hey $best/s = ${rratio}x (goal 1.1x)"
    ratio=$(awk -v v="${C[$pin,$conc,velmic]}" -v a="${C[$pin,$conc,ab]}" 'BEGIN { printf "%.2f", (a > 0 ? v / a : 0) }')
    ge "$ratio" 1.0 && ok=0 || ok=1; verdict $ok "requests per CPU-second ($pin, $conc): velmic/ab = ${ratio}x (goal 1.0x)"
    if [[ $pin == b ]]; then
      best=${R[$pin,$conc,ab-tls]}
      if (( ${R[$pin,$conc,hey-tls]} > best )); then best=${R[$pin,$conc,hey-tls]}; fi
      ge "${R[$pin,$conc,velmic-tls]}" "$best" && ok=0 || ok=1; verdict $ok "https rate ($pin, $conc workers): velmic ${R[$pin,$conc,velmic-tls]}/s vs best of ab/hey $best/s"
    fi
  done
done
# Beside the ratio of the medians: the median of each round's ratio (the
# two runs of a round a few seconds apart, so they share the machine's
# load), and the ratio of requests per client CPU-second, which the load
# elsewhere on a shared machine moves least.
for pair in velmic velmic-err; do
  on=${R[b,100,$pair+influx]} off=${R[b,100,$pair]}
  cost=$(awk -v on="$on" -v off="$off" 'BEGIN { printf "%.3f", on / off }')
  paired=$(paste -d' ' <(tr -s ' ' '\n' <<<"${rounds_of[b,100,$pair+influx]}" | grep .) \
    <(tr -s ' ' '\n' <<<"${rounds_of[b,100,$pair]}" | grep .) |
    awk '{ printf "%.3f\n", $1 / $2 }' | median)
  per_cpu=$(awk -v on="${C[b,100,$pair+influx]}" -v off="${C[b,100,$pair]}" 'BEGIN { printf "%.3f", on / off }')
  echo "recording ($pair): rounds with ${rounds_of[b,100,$pair+influx]}, without ${rounds_of[b,100,$pair]};" \
    "median of the rounds' ratios $paired, per CPU-second $per_cpu"
  ge "$cost" 0.95 && ok=0 || ok=1
  verdict $ok "recording to InfluxDB ($pair): rate with $on/s, without $off/s = ${cost} (goal 0.95)"
done
if [[ $only == recording ]]; then
  (( fails == 0 )) || exit 1
  exit 0
fi

# --- time to headers at one worker (pinning b) --------------------------------
start_nginx 4 0-3
taskset -c 4-11 "$velmic" load -w 1 -d "$secs" -u "http://127.0.0.1:$influx_port/ttfb" "$work/bench.har" >/dev/null 2>"$work/err"
velmic_ttfb=$(influx_query ttfb "SELECT StartTime, EndTime FROM test_result" | tail -n +2 |
  awk -F, '
    function sod(t,  p, h) { split(t, p, " "); split(p[2], h, ":"); return h[1] * 3600 + h[2] * 60 + h[3] }
    { d = sod($5) - sod($4); if (d < 0) d += 86400; print d * 1000 }' |
  sort -g | awk '{ a[NR] = $1 } END { printf "%.4f", a[int((NR + 1) / 2)] }')
bare_out=$(taskset -c 4-11 "$bare" "$web_port" /f100 20000)
bare_ttfb=$(awk '{ print $2 }' <<<"$bare_out")
echo
echo "time to headers, 1 worker: velmic median ${velmic_ttfb} ms, bare socket client median ${bare_ttfb} ms"
diff=$(awk -v v="$velmic_ttfb" -v b="$bare_ttfb" 'BEGIN { printf "%.4f", v - b }')
ge 0.02 "$diff" && ok=0 || ok=1; verdict $ok "time to headers within 0.02 ms of the bare client (difference ${diff} ms)"

# --- many workers ---------------------------------------------------------------
measure 4-11 "$velmic" load -w 1000 -d "$secs" -u "$no_influx" "$work/bench.har"
echo "1000 workers: $rate req/s, peak RSS $rss KiB, exit $status"
(( rss <= 64 * 1024 && status == 0 )) && ok=0 || ok=1; verdict $ok "1,000 workers: peak RSS $((rss / 1024)) MiB <= 64 MiB"

measure 4-11 "$velmic" load -w 10000 -d "$secs" -u "$no_influx" "$work/bench.har"
tool_failures=$(grep -c -E "Could not start worker|Too many open files|too many open files|cannot start thread|Resource temporarily unavailable" "$work/err" || true)
send_errors=$(grep -c "level=error" "$work/err" || true)
echo "10000 workers: $rate req/s, peak RSS $((rss / 1024)) MiB, exit $status, failed sends $send_errors"
(( status == 0 && tool_failures == 0 )) && ok=0 || ok=1; verdict $ok "10,000 workers: no failure of the tool itself ($tool_failures)"
(( rss <= 256 * 1024 )) && ok=0 || ok=1; verdict $ok "10,000 workers: peak RSS $((rss / 1024)) MiB <= 256 MiB"

echo
if (( fails > 0 )); then
  echo "bench/load.sh: $fails goal(s) missed"
  exit 1
fi
echo "bench/load.sh: all goals met"
