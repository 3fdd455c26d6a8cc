#!/usr/bin/env bash
# Benchmark of `velmic load --connections per-pass` against wrk and hey with
# keep-alive, side by side in one run, on nginx serving a 100-byte file over
# loopback.  Every tool keeps its connections and sends the same header
# lines (velmic's User-Agent and Accept-Encoding), so the server's work per
# request is the same; velmic's archive holds
# BENCH_ENTRIES requests, so that a pass (one connection per origin) carries
# that many.  Requests are counted at the server (its access log), which also
# logs each request's $connection and $connection_requests.
#
# Goals (each printed as PASS/FAIL), nginx with 4 workers on 4 cores and the
# client on 8 others:
#  - plain http: velmic's requests per client CPU-second >= 1.0x wrk's at
#    the same number of connections (10 and 100);
#  - plain http: velmic's request rate >= 1.1x the faster of wrk and hey;
#  - https (TLS 1.3): velmic's rate >= 1.0x the faster of hey and wrk;
#  - nginx's $connection_requests for velmic: at most BENCH_ENTRIES on any
#    connection, and on average at least 0.9x that (a pass per connection;
#    the last pass of each worker is cut by the deadline).
#
#   bench/reuse.sh [BUILD_DIR]    (default build/bench, a Release build)
#   BENCH_SECONDS=10 by default: the length of every run;
#   BENCH_ROUNDS=3 by default: runs per tool and configuration, the tools
#   alternating within each round (median kept);
#   BENCH_ENTRIES=100 by default: requests per pass.
#
# Exits 1 when a goal is missed.  Needs wrk, hey, nginx, taskset and GNU
# time (installed when missing); 12 cores.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" nginx-light openssl curl wrk hey time
root=$src
build=${1:-$src/build/bench}
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
entries=${BENCH_ENTRIES:-100}

# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
bench_build velmic
velmic=$build/velmic

bench_workdir
ulimit -n "$(ulimit -Hn)"

server_cpus=0-3
client_cpus=4-11
client_threads=8

# --- nginx --------------------------------------------------------------------
web_port=$(bench_free_port)
tls_port=$(bench_free_port)
mkdir -p "$work/www" "$work/nginx"
bench_p256_cert "$work/tls"
head -c 100 /dev/zero | tr '\0' 'x' >"$work/www/f100"
{
  bench_nginx_main 4 "$work/nginx"
  echo "http {"
  echo "  log_format conn '\$connection \$connection_requests \$status';"
  echo "  access_log $work/nginx/access.log conn buffer=256k flush=1s;"
  bench_nginx_paths "$work/nginx"
  # No tool's connection is ended by the server during a run.
  echo "  keepalive_requests 100000000;"
  echo "  keepalive_timeout 300s;"
  bench_nginx_servers "$web_port" "$tls_port" "$work/www" "$work/tls"
  echo "}"
} >"$work/nginx/nginx.conf"
: >"$work/nginx/access.log"
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
bench_nginx_up "$web_port"

url="http://127.0.0.1:$web_port/f100"
tls_url="https://127.0.0.1:$tls_port/f100"
har() {  # URL -> an archive of $entries requests for it
  local i sep=""
  printf '{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":['
  for ((i = 0; i < entries; i++)); do
    printf '%s{"request":{"method":"GET","url":"%s","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}' "$sep" "$1"
    sep=,
  done
  printf ']}}\n'
}
har "$url" >"$work/bench.har"
har "$tls_url" >"$work/bench-tls.har"
no_influx="http://127.0.0.1:$(bench_free_port)/off"
# The lines velmic adds to a request without them.
same=(-H "User-Agent: velmic/$("$velmic" --version | awk '{ print $3 }')" -H "Accept-Encoding: gzip")

served() { sleep 1.5; wc -l <"$work/nginx/access.log"; }

# Runs one tool pinned to the client's cores; sets rate (requests/s at the
# server), cpu (user+sys seconds of the client), per_cpu, rss (KiB), and
# first/last: the access log's lines of the run.
measure() {  # COMMAND...
  local elapsed user sys status
  first=$(($(served) + 1))
  set +e
  /usr/bin/time -f "%e %U %S %M %x" -o "$work/time" taskset -c "$client_cpus" "$@" >"$work/out" 2>"$work/err"
  set -e
  last=$(served)
  read -r elapsed user sys rss status < <(tail -n 1 "$work/time")
  count=$((last - first + 1))
  rate=$(awk -v n="$count" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  per_cpu=$(awk -v n="$count" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? n / c : 0) }')
}

# The requests per connection of the run's log lines: "max mean".
per_connection() {
  sed -n "${first},${last}p" "$work/nginx/access.log" |
    awk '{ n[$1]++; if ($2 > m) m = $2 } END { c = 0; t = 0; for (k in n) { c++; t += n[k] } printf "%d %.1f\n", m, (c ? t / c : 0) }'
}

printf '%-6s %-12s %10s %9s %12s %10s\n' conns tool req/s cpu_s req/cpu_s rss_kib
row() { printf '%-6s %-12s %10s %9s %12s %10s\n' "$1" "$2" "$rate" "$cpu" "$per_cpu" "$rss"; }

declare -A R C
for conc in 10 100; do
  threads=$((conc < client_threads ? conc : client_threads))
  declare -A rates=() cpus=() reuse=()
  tools="wrk hey velmic wrk-tls hey-tls velmic-tls"
  for round in $(seq "$rounds"); do
    for tool in $tools; do
      case $tool in
        wrk) measure wrk -t "$threads" -c "$conc" -d "${secs}s" "${same[@]}" "$url" ;;
        hey) measure hey -z "${secs}s" -c "$conc" "${same[@]}" "$url" ;;
        wrk-tls) measure wrk -t "$threads" -c "$conc" -d "${secs}s" "${same[@]}" "$tls_url" ;;
        hey-tls) measure hey -z "${secs}s" -c "$conc" "${same[@]}" "$tls_url" ;;
        velmic)
          measure "$velmic" load -w "$conc" -d "$secs" --connections per-pass -u "$no_influx" "$work/bench.har" ;;
        velmic-tls)
          measure env SSL_CERT_FILE="$work/tls/cert.pem" "$velmic" load -w "$conc" -d "$secs" \
            --connections per-pass -u "$no_influx" "$work/bench-tls.har" ;;
      esac
      row "$conc" "$tool"
      rates[$tool]="${rates[$tool]:-} $rate"
      cpus[$tool]="${cpus[$tool]:-} $per_cpu"
      if [[ $tool == velmic* ]]; then
        read -r max mean < <(per_connection)
        echo "       $tool round $round: \$connection_requests max $max, mean $mean per connection"
        reuse[$tool]="${reuse[$tool]:-} $max/$mean"
      fi
    done
  done
  for tool in $tools; do
    R[$conc,$tool]=$(median <<<"${rates[$tool]}")
    C[$conc,$tool]=$(median <<<"${cpus[$tool]}")
    printf '%-6s %-12s %10s %9s %12s   (median of %d)\n' "$conc" "$tool" \
      "${R[$conc,$tool]}" - "${C[$conc,$tool]}" "$rounds"
  done
  for tool in velmic velmic-tls; do
    bad=0
    for r in ${reuse[$tool]}; do
      max=${r%/*} mean=${r#*/}
      { ((max <= entries)) && ge "$mean" "$(awk -v e="$entries" 'BEGIN { print 0.9 * e }')"; } || bad=1
    done
    verdict $bad "reuse ($conc, $tool): \$connection_requests max/mean per round:${reuse[$tool]} (goal max $entries, mean >= 0.9x)"
  done
done

echo
fastest() { local a=$1 b=$2; awk -v a="$a" -v b="$b" 'BEGIN { print (a > b ? a : b) }'; }
ratio() { awk -v v="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? v / b : 0) }'; }
for conc in 10 100; do
  r=$(ratio "${C[$conc,velmic]}" "${C[$conc,wrk]}")
  ge "$r" 1.0 && ok=0 || ok=1
  verdict $ok "requests per CPU-second ($conc connections): velmic ${C[$conc,velmic]} vs wrk ${C[$conc,wrk]} = ${r}x (goal 1.0x)"
  best=$(fastest "${R[$conc,wrk]}" "${R[$conc,hey]}")
  r=$(ratio "${R[$conc,velmic]}" "$best")
  ge "$r" 1.1 && ok=0 || ok=1
  verdict $ok "rate ($conc connections): velmic ${R[$conc,velmic]}/s vs faster of wrk/hey $best/s = ${r}x (goal 1.1x)"
  best=$(fastest "${R[$conc,wrk-tls]}" "${R[$conc,hey-tls]}")
  r=$(ratio "${R[$conc,velmic-tls]}" "$best")
  ge "$r" 1.0 && ok=0 || ok=1
  verdict $ok "https rate ($conc connections): velmic ${R[$conc,velmic-tls]}/s vs faster of wrk/hey $best/s = ${r}x (goal 1.0x)"
done

echo
if ((fails > 0)); then
  echo "bench/reuse.sh: $fails goal(s) missed"
  exit 1
fi
echo "bench/reuse.sh: all goals met"
