#!/usr/bin/env bash
# Benchmark of `velmic run` against `ab -n 1000 -c 1`: both send 1,000 small
# GETs one after the other to nginx on loopback, each on a new connection
# (velmic closes every response unread, so no connection is kept; ab does
# not keep them alive).  Five rounds of each, alternating, in the same run.
# Goal: velmic's median request rate is at least 0.9x ab's.
#
#   bench/run.sh [BUILD_DIR]    (default $BUILD, else build/bench; Release)
#   BENCH_ROUNDS=5 by default.
#
# The rate of both tools is 1000 / wall time of the whole process, so the
# start-up and archive reading of velmic count against it, as they would for
# a user (ab's start counts against it likewise).
# Every round is checked at the server: nginx's access log must have gained
# 1,000 "200" lines, and velmic must have logged nothing.
#
# Two floors run in the same rounds and are printed beside the goal (they
# gate nothing): the same requests through bare libcurl and by hand over a
# socket (bench_run_floor), both closing the connection after the headers as
# velmic does.  They tell libcurl's own cost from the tool's.
#
# Exits 1 when the goal is missed.  Installs what is missing (ab, nginx,
# python3, GNU time, simdjson and what the build needs) with apt-get first.
# GNU time gives each tool's CPU time per request, printed beside the rates.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD:-$src/build/bench}}
rounds=${BENCH_ROUNDS:-5}
requests=1000
goal=0.9

source "$src/scripts/lib.sh"
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" libsimdjson-dev apache2-utils nginx-light \
  python3 time

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_BENCH=ON \
  -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic bench_runstat bench_run_floor >/dev/null
velmic=$build/velmic
runstat=$build/bench/bench_runstat
floor=$build/bench/bench_run_floor

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- nginx: one worker, no master, a 100-byte file ----------------------------
mkdir -p "$work/www" "$work/nginx"
head -c 100 /dev/zero | tr '\0' 'x' >"$work/www/small.txt"
started=
for _ in 1 2 3 4 5; do
  port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
lock_file $work/nginx/nginx.lock;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  types { text/plain txt; }
  log_format bench '\$status';
  access_log $work/nginx/access.log bench;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then started=1; break; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n $started ]] && break
  kill "$nginx_pid" 2>/dev/null || true  # the port was taken meanwhile: another one
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
if [[ -z $started ]]; then
  echo "bench/run.sh: nginx did not start" >&2
  cat "$work/nginx/error.log" >&2 || true
  exit 1
fi
url="http://127.0.0.1:$port/small.txt"

# --- the archive: 1,000 GETs with a browser's usual headers -------------------
ua='Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0'
accept='text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'
lang='en-US,en;q=0.5'
python3 - "$work/run.har" "$url" "$requests" "$ua" "$accept" "$lang" <<'PY'
import json, sys
path, url, n, ua, accept, lang = sys.argv[1], sys.argv[2], int(sys.argv[3]), *sys.argv[4:]
headers = [{"name": "Host", "value": url.split("/")[2]},
           {"name": "User-Agent", "value": ua},
           {"name": "Accept", "value": accept},
           {"name": "Accept-Language", "value": lang},
           {"name": "Accept-Encoding", "value": "gzip, deflate"},
           {"name": "Connection", "value": "keep-alive"}]
entry = {"startedDateTime": "2026-01-01T00:00:00.000Z", "time": 1,
         "request": {"method": "GET", "url": url, "httpVersion": "HTTP/1.1",
                     "headers": headers, "queryString": [], "cookies": [],
                     "headersSize": -1, "bodySize": 0},
         "response": {"status": 200, "statusText": "OK", "httpVersion": "HTTP/1.1",
                      "headers": [], "cookies": [],
                      "content": {"size": 100, "mimeType": "text/plain"},
                      "redirectURL": "", "headersSize": -1, "bodySize": 100},
         "cache": {}, "timings": {"send": 0, "wait": 1, "receive": 0}}
with open(path, "w") as f:
    json.dump({"log": {"version": "1.2", "creator": {"name": "bench", "version": "1"},
                       "entries": [entry] * n}}, f)
PY

# --- rounds -------------------------------------------------------------------
served() { grep -c '^200$' "$work/nginx/access.log" || true; }
rate() { awk -v n="$requests" -v s="$1" 'BEGIN { printf "%.0f\n", (s > 0 ? n / s : 0) }'; }

# Runs one tool under bench_runstat, checks that nginx answered all its
# requests with 200, and appends its rate to $work/NAME.rates and its CPU
# time per request in microseconds to $work/NAME.cpu.
measure() {  # NAME COMMAND...
  local name=$1 before secs status got user sys
  shift
  before=$(served)
  /usr/bin/time -f "%U %S" -o "$work/cpu" "$runstat" "$@" 2>"$work/t"
  read -r user sys <"$work/cpu"
  awk -v u="$user" -v s="$sys" -v n="$requests" 'BEGIN { printf "%.0f\n", (u + s) * 1e6 / n }' \
    >>"$work/$name.cpu"
  read -r secs _ status < <(tail -1 "$work/t")
  # velmic logs the file name at info level; anything else is a failure.
  if [[ $status != 0 ]] || grep -qv -e 'level=info' -e '^[0-9.]* [0-9]* [0-9]*$' "$work/t"; then
    echo "bench/run.sh: $name failed (status $status):" >&2
    head -5 "$work/t" >&2
    exit 1
  fi
  got=$(($(served) - before))
  if ((got != requests)); then
    echo "bench/run.sh: $name got $got successful responses, want $requests" >&2
    exit 1
  fi
  rate "$secs" >>"$work/$name.rates"
}

headers=("User-Agent: $ua" "Accept: $accept" "Accept-Language: $lang" "Accept-Encoding: gzip, deflate"
  "Connection: keep-alive")
ab_headers=()
for h in "${headers[@]:0:4}"; do ab_headers+=(-H "$h"); done  # ab speaks HTTP/1.0 without keep-alive

tools=(velmic ab curl socket)
for t in "${tools[@]}"; do : >"$work/$t.rates"; : >"$work/$t.cpu"; done
for round in $(seq "$rounds"); do
  measure velmic "$velmic" run "$work/run.har"
  measure ab ab -q -n "$requests" -c 1 "${ab_headers[@]}" "$url"
  measure curl "$floor" curl "$url" "$requests" "${headers[@]}"
  measure socket "$floor" socket "$url" "$requests" "${headers[@]}"
  line="round $round:"
  for t in "${tools[@]}"; do line+=" $t $(tail -1 "$work/$t.rates")"; done
  echo "$line req/s"
done

v_med=$(median <"$work/velmic.rates")
a_med=$(median <"$work/ab.rates")
ratio=$(awk -v v="$v_med" -v a="$a_med" 'BEGIN { printf "%.2f", (a > 0 ? v / a : 0) }')
c_med=$(median <"$work/curl.rates")
s_med=$(median <"$work/socket.rates")
# The rounds alternate, so each round's own ratio shows how much the
# machine's load moved the medians.
paired=$(paste "$work/velmic.rates" "$work/ab.rates" | awk '{ printf "%.2f\n", ($2 > 0 ? $1 / $2 : 0) }' |
  sort -g | tr '\n' ' ')
echo "median: velmic run ${v_med} req/s; ab -c 1 ${a_med} req/s; ratio ${ratio} (goal >= ${goal})"
echo "per-round ratios: ${paired% }"
echo "floors: bare libcurl ${c_med} req/s ($(awk -v c="$c_med" -v a="$a_med" 'BEGIN { printf "%.2f", c / a }')x ab)," \
  "bare socket ${s_med} req/s ($(awk -v c="$s_med" -v a="$a_med" 'BEGIN { printf "%.2f", c / a }')x ab)"
line="client CPU per request (median, user+system):"
for t in "${tools[@]}"; do line+=" $t $(median <"$work/$t.cpu") us"; done
echo "$line"
if awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r < g) }'; then
  echo "FAIL: velmic run reaches ${ratio}x the request rate of ab (goal ${goal}x)" >&2
  exit 1
fi
echo "PASS"
