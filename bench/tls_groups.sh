#!/usr/bin/env bash
# Benchmark of full TLS handshakes: `velmic load` against hey (and ab, for
# the record), fresh connections over https to nginx (TLS 1.3, tickets and
# session cache off, an RSA-2048 certificate), each client run under the
# machine's OpenSSL configuration and under a stock one (OPENSSL_CONF
# pointing at an empty file written here: OpenSSL's built-in defaults).
# Requests are counted at the server, and the key-exchange group nginx agreed
# on ($ssl_curve, the most frequent of the run) is printed beside each
# figure: a configuration that puts P-384 first makes the OpenSSL clients
# that follow it pay several times the processor time of X25519.
#
# Goal (printed as PASS/FAIL): velmic's rate >= 0.9x hey's under either
# configuration.
#
#   bench/tls_groups.sh [BUILD_DIR]   (default build/bench, a Release build)
#   BENCH_SECONDS=10 by default: the length of every run;
#   BENCH_ROUNDS=3 by default: runs per tool and configuration (median kept);
#   BENCH_CONNECTIONS=100 by default: workers / connections of every tool.
#
# nginx gets 3 cores (0-2), the client 4 others (4-7).  Exits 1 when the
# goal is missed.  Needs hey, ab, nginx, taskset and GNU time.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" nginx-light apache2-utils hey time
build=${1:-$src/build/bench}
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
conc=${BENCH_CONNECTIONS:-100}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_BENCH=ON \
  -DVELMIC_BUILD_TESTS=OFF >/dev/null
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

# --- nginx --------------------------------------------------------------------
tls_port=$(bench_free_port)
mkdir -p "$work/www" "$work/nginx" "$work/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/tls/key.pem" \
  -out "$work/tls/cert.pem" -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -addext basicConstraints=critical,CA:TRUE 2>/dev/null
head -c 100 /dev/zero | tr '\0' 'x' >"$work/www/f100"
: >"$work/nginx/curves.log"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 3;
worker_rlimit_nofile 200000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 65536; multi_accept on; }
http {
  log_format curve '\$ssl_curve';
  access_log $work/nginx/curves.log curve buffer=256k flush=1s;
$(bench_nginx_paths "$work/nginx")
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
# nginx itself runs under the machine's configuration throughout: with
# TLS 1.3 the client's first key share decides the group.
taskset -c 0-2 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
url="https://127.0.0.1:$tls_port/f100"
for _ in $(seq 100); do
  [[ $(curl -sk -o /dev/null -w '%{http_code}' "$url" || true) == 200 ]] && break
  sleep 0.1
done

cat >"$work/bench.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"$url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR
: >"$work/stock.cnf"
no_influx="http://127.0.0.1:$(bench_free_port)/off"

# Runs one tool on the client's cores; sets rate (requests/s at the server),
# per_cpu (requests per client CPU-second) and group (the one agreed on
# most often).
measure() {  # CONFIG COMMAND...
  local config=$1
  shift
  local before elapsed user sys rss status
  sleep 1.5  # nginx's log buffer goes out within a second
  before=$(wc -l <"$work/nginx/curves.log")
  local env=()
  [[ $config == stock ]] && env=(env OPENSSL_CONF="$work/stock.cnf")
  set +e
  /usr/bin/time -f "%e %U %S %M %x" -o "$work/time" "${env[@]}" taskset -c 4-7 "$@" \
    >"$work/out" 2>"$work/err"
  set -e
  sleep 1.5
  tail -n +"$((before + 1))" "$work/nginx/curves.log" >"$work/run.log"
  read -r elapsed user sys rss status < <(tail -n 1 "$work/time")
  local count
  count=$(wc -l <"$work/run.log")
  rate=$(awk -v n="$count" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
  per_cpu=$(awk -v n="$count" -v u="$user" -v s="$sys" 'BEGIN { c = u + s; printf "%.0f", (c > 0 ? n / c : 0) }')
  group=$(sort "$work/run.log" | uniq -c | sort -rn | awk 'NR == 1 { print $2 }')
  group=${group:-none}
}

printf '%-7s %-8s %10s %12s  %s\n' config tool req/s req/cpu_s group
declare -A rates cpus groups
tools="velmic hey ab"
for round in $(seq "$rounds"); do
  for config in system stock; do
    for tool in $tools; do
      case $tool in
        velmic)
          measure "$config" env SSL_CERT_FILE="$work/tls/cert.pem" \
            "$velmic" load -w "$conc" -d "$secs" -u "$no_influx" "$work/bench.har" ;;
        hey) measure "$config" hey -z "${secs}s" -c "$conc" -disable-keepalive "$url" ;;
        ab) measure "$config" ab -q -r -s 30 -f TLS1.3 -t "$secs" -n 100000000 -c "$conc" "$url" ;;
      esac
      printf '%-7s %-8s %10s %12s  %s\n' "$config" "$tool" "$rate" "$per_cpu" "$group"
      rates[$config,$tool]="${rates[$config,$tool]:-} $rate"
      cpus[$config,$tool]="${cpus[$config,$tool]:-} $per_cpu"
      groups[$config,$tool]=$group
    done
  done
done

echo
declare -A R
for config in system stock; do
  for tool in $tools; do
    R[$config,$tool]=$(median <<<"${rates[$config,$tool]}")
    printf '%-7s %-8s %10s %12s  %s   (median of %d)\n' "$config" "$tool" "${R[$config,$tool]}" \
      "$(median <<<"${cpus[$config,$tool]}")" "${groups[$config,$tool]}" "$rounds"
  done
done
echo
for config in system stock; do
  ratio=$(awk -v v="${R[$config,velmic]}" -v h="${R[$config,hey]}" 'BEGIN { printf "%.2f", (h > 0 ? v / h : 0) }')
  ge "$ratio" 0.9 && ok=0 || ok=1
  verdict $ok "full handshakes, $config configuration: velmic ${R[$config,velmic]}/s (${groups[$config,velmic]}) vs hey ${R[$config,hey]}/s (${groups[$config,hey]}) = ${ratio}x (goal 0.9x)"
done

echo
if (( fails > 0 )); then
  echo "bench/tls_groups.sh: $fails goal(s) missed"
  exit 1
fi
echo "bench/tls_groups.sh: all goals met"
