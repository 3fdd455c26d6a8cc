# Test hosts in network namespaces on one Linux bridge, and the servers and
# velmic instances that run on them; sourced by tests/system/*.sh and
# bench/scale.sh.  Needs root, iproute2, nginx with its echo module
# (libnginx-mod-http-echo) and influxd.
#
#   netns_begin SUBNET        a bridge for the hosts; SUBNET is three octets
#                             of a private range ("10.203.7"), every address
#                             on the bridge only: it has none itself and no
#                             link leaves the machine, so the hosts reach
#                             one another and nothing else
#   netns_host NAME OCTET     a namespace NAME with SUBNET.OCTET/24 on the
#                             bridge and its loopback up; sets host_ns[NAME]
#   netns_exec NAME CMD...    CMD inside host NAME
#   netns_nginx NAME PORT DIR nginx in host NAME on its address, serving
#                             DIR/www (a 100-byte file f100) and, where the
#                             echo module is installed, /slow (100 bytes
#                             after NETNS_NGINX_DELAY seconds, default
#                             0.01), its access log DIR/access.log one line
#                             per request: "CLIENT_ADDRESS END_S TOOK_S
#                             STATUS"; sets nginx_pid
#   netns_influxd NAME DIR    a private InfluxDB 1.x in host NAME, files in
#                             DIR (scripts/influxdb); sets influx_url
#   netns_start_in MS         a common start MS milliseconds from now: sets
#                             start_ms (since 1970) and start_at (RFC 3339)
#   netns_render N W D URL RUN START HAR [LOAD_OPTION...]
#                             the Job's manifest as deploy/kubernetes/apply
#                             renders it; sets job_args (velmic's arguments,
#                             the archive's path pointing at job_dir's
#                             archive.har, decoded from the ConfigMap) and
#                             job_env (the pods' NAME=VALUE pairs)
#   netns_query QUERY         the rows of an InfluxQL query to the InfluxDB
#                             of netns_influxd, as CSV without the header
#   netns_points RUN          sets points[INSTANCE]: the results recorded
#                             by each instance of run RUN
#   netns_served LOG          sets served[ADDRESS] and first[ADDRESS]: the
#                             requests netns_nginx's log LOG shows from each
#                             client address, and when the first one's
#                             request began to arrive (s since 1970)
#   netns_end                 stops what was started, removes the hosts and
#                             the bridge (call it from a trap)
# shellcheck shell=bash

netns_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../bench/lib.sh
source "$netns_root/bench/lib.sh"
netns_tag="vm$$"
netns_bridge="${netns_tag}br"
netns_subnet=""
netns_names=()
netns_pids=()
netns_influx_dir=""
declare -A host_addr=()

# Whether namespaces and bridges can be made here: root, iproute2 with
# netns, and a kernel that lets this process make both.
netns_usable() {
  [[ $(id -u) == 0 ]] || { echo "not root"; return 1; }
  command -v ip >/dev/null 2>&1 || { echo "no ip command (iproute2)"; return 1; }
  ip netns list >/dev/null 2>&1 || { echo "ip netns is unavailable"; return 1; }
  local probe="${netns_tag}probe"
  ip netns add "$probe" 2>/dev/null || { echo "cannot make a network namespace"; return 1; }
  ip netns del "$probe"
  ip link add "${netns_tag}pb" type bridge 2>/dev/null || { echo "cannot make a bridge"; return 1; }
  ip link del "${netns_tag}pb"
  return 0
}

netns_begin() {
  netns_subnet=$1
  ip link add "$netns_bridge" type bridge
  ip link set "$netns_bridge" up
}

netns_host() {
  local name=$1 octet=$2 ns="${netns_tag}-$1" veth="${netns_tag}h$2"
  ip netns add "$ns"
  netns_names+=("$ns")
  ip link add "$veth" type veth peer name "${netns_tag}p$2"
  ip link set "${netns_tag}p$2" netns "$ns"
  ip link set "$veth" master "$netns_bridge" up
  ip -n "$ns" link set "${netns_tag}p$2" name eth0
  ip -n "$ns" addr add "$netns_subnet.$octet/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  host_addr[$name]="$netns_subnet.$octet"
}

netns_exec() {
  local ns="${netns_tag}-$1"
  shift
  ip netns exec "$ns" "$@"
}

netns_echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so
netns_nginx() {
  local name=$1 port=$2 dir=$3 addr=${host_addr[$1]}
  mkdir -p "$dir/www"
  chmod 755 "$dir" "$dir/www"
  head -c 100 /dev/zero | tr '\0' 'x' >"$dir/www/f100"
  cat >"$dir/nginx.conf" <<CONF
$([[ -f $netns_echo_module ]] && echo "load_module $netns_echo_module;")
daemon off;
master_process on;
worker_processes ${NETNS_NGINX_WORKERS:-2};
worker_rlimit_nofile 200000;
pid $dir/nginx.pid;
error_log $dir/error.log crit;
events { worker_connections 65536; multi_accept on; }
http {
  log_format hosts '\$remote_addr \$msec \$request_time \$status';
  access_log $dir/access.log hosts ${NETNS_NGINX_LOG_BUFFER:-};
$(bench_nginx_paths "$dir")
  server {
    listen $addr:$port backlog=65535 reuseport;
    root $dir/www;
$([[ -f $netns_echo_module ]] && cat <<SLOW
    # A server that takes its time, so that an instance's rate is bound by
    # its workers' waits and not by the cores the instances share.
    location = /slow {
      echo_sleep ${NETNS_NGINX_DELAY:-0.01};
      echo_duplicate 99 x;
      echo "";
    }
SLOW
)
  }
}
CONF
  ip netns exec "${netns_tag}-$name" nginx -c "$dir/nginx.conf" -p "$dir" &
  nginx_pid=$!
  netns_pids+=("$nginx_pid")
  local _
  for _ in $(seq 100); do
    [[ $(netns_exec "$name" curl -s -o /dev/null -w '%{http_code}' "http://$addr:$port/f100" || true) == 200 ]] && return 0
    sleep 0.1
  done
  echo "nginx did not start; see $dir/error.log" >&2
  return 1
}

netns_influxd() {
  local name=$1 dir=$2
  netns_influx_dir=$dir
  netns_influx_host=$name
  influx_url=$(netns_exec "$name" env VELMIC_INFLUXDB_DIR="$dir" \
    VELMIC_INFLUXDB_ADDRESS="${host_addr[$name]}" "$netns_root/scripts/influxdb" start)
}

netns_start_in() {
  start_ms=$(( $(date +%s%3N) + $1 ))
  start_at=$(date -u -d "@$((start_ms / 1000)).$(printf %03d $((start_ms % 1000)))" +%Y-%m-%dT%H:%M:%S.%3NZ)
}

netns_render() {
  local n=$1 w=$2 d=$3 url=$4 run=$5 start=$6 har=$7
  shift 7
  job_dir=$(mktemp -d)
  local rendered="$job_dir/job.yaml"
  "$netns_root/deploy/kubernetes/apply" --dry-run -n "$n" -w "$w" -d "$d" -u "$url" \
    --run-id "$run" --start-at "$start" "$har" -- "$@" >"$rendered"
  # The archive as the pods get it, from the ConfigMap's binaryData.
  sed -n 's/^  archive.har: //p' "$rendered" | base64 -d >"$job_dir/archive.har"
  # args: a flow sequence of double-quoted strings on one line.
  local line
  line=$(sed -n 's/^ *args: \[\(.*\)\]$/\1/p' "$rendered")
  mapfile -t job_args < <(sed -e 's/^"//' -e 's/"$//' -e 's/", "/\n/g' <<<"$line" |
    sed -e 's/\\"/"/g' -e 's/\\\\/\\/g' -e "s|^/etc/velmic/archive.har\$|$job_dir/archive.har|")
  # env: "- name: X" then "value: ..." (entries taken from a Secret have none).
  mapfile -t job_env < <(awk '
    /^ *- name: / { name = $3; next }
    /^ *value: / && name != "" { v = $0; sub(/^ *value: "?/, "", v); sub(/"$/, "", v); print name "=" v }
    { name = "" }' "$rendered")
}

netns_query() {
  netns_exec "$netns_influx_host" curl -s -G "${influx_url%/*}/query" -H 'Accept: application/csv' \
    --data-urlencode "db=${influx_url##*/}" --data-urlencode "q=$1" | tail -n +2
}

declare -A points=() served=() first=()
netns_points() {
  local tags count
  points=()
  while IFS=, read -r _ tags _ count; do
    points[${tags#instance=}]=$count
  done < <(netns_query "SELECT count(\"Latency\") FROM test_result WHERE \"run\"='$1' GROUP BY \"instance\"")
}

netns_served() {
  local addr n min
  served=() first=()
  while read -r addr n min; do
    served[$addr]=$n
    first[$addr]=$min
  done < <(awk '{ n[$1]++; t = $2 - $3; if (!($1 in m) || t < m[$1]) m[$1] = t }
    END { for (a in n) printf "%s %d %.3f\n", a, n[a], m[a] }' "$1")
}

netns_end() {
  local p ns
  for p in "${netns_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ -n $netns_influx_dir ]]; then
    VELMIC_INFLUXDB_DIR="$netns_influx_dir" "$netns_root/scripts/influxdb" stop >/dev/null 2>&1 || true
  fi
  wait 2>/dev/null || true
  # Whatever still runs in a host (an instance stuck in a write) goes too.
  for ns in "${netns_names[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  ip link del "$netns_bridge" 2>/dev/null || true
  [[ -n ${job_dir:-} ]] && rm -rf "$job_dir"
  return 0
}
