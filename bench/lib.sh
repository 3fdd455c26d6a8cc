# Shared by the bench scripts that time velmic on one generated archive:
# source it after setting root, build, data and item ("kind:MB").
#
#   bench_build TARGET...   configures a release build in $build with the
#                           benchmarks and builds the targets
#   bench_archive           generates $data/KIND-MB.har once; sets $f
#   median                  the median of the numbers on standard input (one
#                           or more a line, blank-separated); of an even
#                           count, the mean of the middle two
#   bench_free_port         a loopback TCP port nothing listens on
#   bench_nginx_paths DIR   the http block's lines that keep nginx's own
#                           files (temporary files) under DIR
#   verdict STATUS TEXT     prints "PASS  TEXT" when STATUS (a check's exit
#                           status) is 0, else "FAIL  TEXT" and counts it in
#                           $fails
#   ge A B                  whether the number A is at least B
#   bench_workdir           makes $work, a fresh directory that is removed
#                           at exit after the nginx of $nginx_pid (if set)
#                           is stopped
#   bench_p256_cert DIR     a self-signed P-256 certificate for 127.0.0.1,
#                           DIR/cert.pem and DIR/key.pem
#   bench_nginx_main WORKERS DIR
#                           the lines before the http block of a master
#                           and WORKERS workers, pid and error log in DIR
#   bench_nginx_servers WEB_PORT TLS_PORT ROOT CERT_DIR
#                           the server blocks of ROOT on loopback: plain
#                           http, and TLS 1.3 only with CERT_DIR's
#                           certificate and no session reuse
#   bench_nginx_up PORT     waits until http://127.0.0.1:PORT/f100 answers
#   bench_influxd DIR [CPUS]
#                           starts a private influxd with its files under DIR
#                           on free loopback ports (pinned to CPUS if given);
#                           sets influx_port and influx_pid once it answers

fails=0
verdict() {
  if [[ $1 == 0 ]]; then echo "PASS  $2"; else echo "FAIL  $2"; fails=$((fails + 1)); fi
}
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMIC_BUILD_BENCH=ON -DVELMIC_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

bench_archive() {
  local kind="${item%%:*}" mb="${item##*:}"
  f="$data/$kind-$mb.har"
  mkdir -p "$data"
  [[ -s "$f" ]] || "$build/bench/bench_har_gen" "$kind" "$mb" "$f"
}

median() {
  tr -s ' \t' '\n\n' | grep -v '^$' | sort -g |
    awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}

bench_free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 200); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

bench_nginx_paths() {
  local k
  for k in client_body proxy fastcgi uwsgi scgi; do
    echo "  ${k}_temp_path $1/${k/client_body/body};"
  done
}

bench_workdir() {
  work=$(mktemp -d)
  chmod 755 "$work"
  nginx_pid=
  trap '[[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
}

bench_p256_cert() {
  mkdir -p "$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$1/key.pem" -out "$1/cert.pem" -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE 2>/dev/null
}

bench_nginx_main() {
  cat <<CONF
daemon off;
master_process on;
worker_processes $1;
worker_rlimit_nofile 200000;
pid $2/nginx.pid;
error_log $2/error.log crit;
events { worker_connections 65536; multi_accept on; }
CONF
}

bench_nginx_servers() {
  cat <<CONF
  server {
    listen 127.0.0.1:$1 backlog=65535 reuseport;
    root $3;
  }
  server {
    listen 127.0.0.1:$2 ssl backlog=65535 reuseport;
    root $3;
    ssl_certificate $4/cert.pem;
    ssl_certificate_key $4/key.pem;
    ssl_protocols TLSv1.3;
    # Every connection a full handshake, whatever the client offers.
    ssl_session_tickets off;
    ssl_session_cache off;
  }
CONF
}

bench_nginx_up() {
  local _
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/f100" || true) == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}

bench_influxd() {
  local dir=$1 cpus=${2:-}
  influx_port=$(bench_free_port)
  mkdir -p "$dir"
  cat >"$dir/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$(bench_free_port)"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
  cache-max-memory-size = "4g"
[http]
  bind-address = "127.0.0.1:$influx_port"
  log-enabled = false
  max-body-size = 0
[monitor]
  store-enabled = false
CONF
  if [[ -n $cpus ]]; then
    taskset -c "$cpus" influxd -config "$dir/influxdb.conf" >"$dir/log" 2>&1 &
  else
    influxd -config "$dir/influxdb.conf" >"$dir/log" 2>&1 &
  fi
  influx_pid=$!
  local _
  for _ in $(seq 200); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$influx_port/ping" || true) == 204 ]] && return 0
    sleep 0.1
  done
  echo "influxd did not start; see $dir/log" >&2
  return 1
}
