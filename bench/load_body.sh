#!/usr/bin/env bash
# Benchmark of `velmic load` with a request body: the same archive entry
# against nginx as a GET and as a POST of 1 KiB of JSON, side by side, each
# request on a fresh connection; requests are counted at the server (its
# access log), client CPU by GNU time.
#
# Goals (each printed as PASS/FAIL):
#  - requests per client CPU-second of the POST >= 0.95x the GET's, at 10
#    and 100 workers (nginx with 4 workers on 4 cores, the client on 4
#    others);
#  - memory independent of the number of passes: the POST's peak RSS over a
#    run three times as long stays within 10% (and 2 MiB) of a short run's.
#
#   bench/load_body.sh [BUILD_DIR]    (default build/bench, a Release build)
#   BENCH_SECONDS=10 by default: the length of every run;
#   BENCH_ROUNDS=3 by default: runs per request and configuration (median kept).
#
# Exits 1 when a goal is missed.  Needs nginx, taskset and GNU time; 8 cores.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_PACKAGES[@]}" nginx-light time curl
build=${1:-$src/build/bench}
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic >/dev/null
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

# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"

fails=0

# --- nginx: answers GET and POST alike (the body is read and dropped) --------
web_port=$(bench_free_port)
no_influx="http://127.0.0.1:$(bench_free_port)/off"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 4;
worker_rlimit_nofile 200000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 65536; multi_accept on; }
http {
  log_format bench "\$request_method \$http_content_length \$status";
  access_log $work/nginx/access.log bench buffer=256k flush=1s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  client_body_buffer_size 16k;
  server {
    listen 127.0.0.1:$web_port backlog=65535 reuseport;
    location = /api/cart { return 200 "ok\n"; }
  }
}
CONF
taskset -c 0-3 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/api/cart" || true) == 200 ]] && break
  sleep 0.1
done
served() { sleep 1.5; wc -l <"$work/nginx/access.log"; }

# --- the two archives: one entry, as a GET and as a POST of 1 KiB of JSON ----
url="http://127.0.0.1:$web_port/api/cart"
json=$(awk 'BEGIN { printf "{\"items\":["; for (i = 0; i < 43; i++) printf "%s{\"id\":%d,\"n\":1}", (i ? "," : ""), 1000 + i; printf "]," }')
json=$json$(printf '"pad":"%*s"}' $((1024 - ${#json} - 9)) '' | tr ' ' x)
(( ${#json} == 1024 )) || { echo "the JSON body is ${#json} bytes, not 1024" >&2; exit 1; }
entry() {  # METHOD POSTDATA
  cat <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"$1","url":"$url","httpVersion":"HTTP/1.1","cookies":[],
  "headers":[{"name":"Accept","value":"application/json"},{"name":"Content-Type","value":"application/json"}]$2}}]}}
HAR
}
entry GET "" >"$work/get.har"
json_text=${json//\"/\\\"}
entry POST ",\"postData\":{\"mimeType\":\"application/json\",\"text\":\"$json_text\"}" >"$work/post.har"
# A sample POST: nginx logs the length its head announces; the tests check
# that the bytes themselves arrive.
: >"$work/nginx/access.log"
"$velmic" load -w 1 -d 1 -u "$no_influx" "$work/post.har" >/dev/null 2>&1
sleep 1.5
sample=$(grep -m 1 "^POST " "$work/nginx/access.log" || true)
echo "a POST as nginx logs it (method, Content-Length, status): $sample"
[[ $sample == "POST 1024 200" ]] && ok=0 || ok=1
verdict $ok "the POST reaches nginx with its 1 KiB body"

# Runs velmic on the client cores; sets count, cpu, per_cpu, rss (KiB).
measure() {  # WORKERS SECONDS ARCHIVE
  local before after user sys status
  before=$(served)
  set +e
  /usr/bin/time -f "%e %U %S %M %x" -o "$work/time" taskset -c 4-7 \
    "$velmic" load -w "$1" -d "$2" -u "$no_influx" "$3" >"$work/out" 2>"$work/err"
  set -e
  after=$(served)
  read -r _ user sys rss status < <(tail -n 1 "$work/time")
  count=$((after - before))
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  per_cpu=$(awk -v n="$count" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? n / c : 0) }')
}

printf '%-6s %-5s %10s %9s %12s %10s\n' conc req requests cpu_s req/cpu_s rss_kib
declare -A C
for conc in 10 100; do
  declare -A per=()
  for round in $(seq "$rounds"); do
    for req in get post; do
      measure "$conc" "$secs" "$work/$req.har"
      printf '%-6s %-5s %10s %9s %12s %10s\n' "$conc" "$req" "$count" "$cpu" "$per_cpu" "$rss"
      per[$req]="${per[$req]:-} $per_cpu"
    done
  done
  for req in get post; do
    C[$conc,$req]=$(median <<<"${per[$req]}")
    printf '%-6s %-5s %10s %9s %12s   (median of %d)\n' "$conc" "$req" - - "${C[$conc,$req]}" "$rounds"
  done
done

# --- memory against the number of passes ---------------------------------------
measure 100 "$secs" "$work/post.har"
short_rss=$rss short_count=$count
measure 100 $((secs * 3)) "$work/post.har"
long_rss=$rss long_count=$count
echo
echo "peak RSS, 100 workers: $short_rss KiB after $short_count requests, $long_rss KiB after $long_count requests"

echo
for conc in 10 100; do
  ratio=$(awk -v p="${C[$conc,post]}" -v g="${C[$conc,get]}" 'BEGIN { printf "%.3f", (g > 0 ? p / g : 0) }')
  ge "$ratio" 0.95 && ok=0 || ok=1
  verdict $ok "requests per client CPU-second ($conc workers): POST ${C[$conc,post]} vs GET ${C[$conc,get]} = ${ratio}x (goal 0.95x)"
done
grow=$((long_rss - short_rss))
limit=$(awk -v s="$short_rss" 'BEGIN { l = s / 10; printf "%d", (l > 2048 ? l : 2048) }')
(( grow <= limit )) && ok=0 || ok=1
verdict $ok "memory independent of passes: peak RSS $short_rss KiB, then $long_rss KiB over 3x the requests (at most $limit KiB more)"

echo
if (( fails > 0 )); then
  echo "bench/load_body.sh: $fails goal(s) missed"
  exit 1
fi
echo "bench/load_body.sh: all goals met"
