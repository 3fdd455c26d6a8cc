#!/usr/bin/env bash
# Many instances of one run, each on a host of its own (a network namespace
# on a Linux bridge), against one nginx and one InfluxDB on two more hosts,
# started as the Kubernetes Job's pods are (the arguments and environment
# deploy/kubernetes/apply renders, JOB_COMPLETION_INDEX 0 to N-1, one
# --start-at).  Every instance runs the same share of workers against a
# page that nginx answers after a delay, so that an instance's rate is set
# by its workers' waits, not by the cores the instances share: what one
# reaches alone, N should reach together.
#
# Goals (each printed as PASS/FAIL):
#  - the merged rate of the N instances >= 0.9x the sum of their rates
#    alone (the instances of a sample run alone one after the other, as
#    instance I of N, the sum taken as N times their mean);
#  - their first requests within 20 ms of each other (from nginx's log:
#    when each instance's first request began to arrive);
#  - no result lost beyond those in flight: for every instance, requests
#    nginx served from its address less its points in InfluxDB at most its
#    workers.
#
#   bench/scale.sh [BUILD_DIR]     (default build/bench, a Release build)
#   SCALE_INSTANCES=64, SCALE_WORKERS=4 (each), SCALE_DELAY_MS=10 (the page's
#   delay; 0 for a static file, where the machine's cores bound the merged
#   rate), SCALE_SAMPLE=8 (instances run alone; SCALE_SAMPLE=N runs all),
#   SCALE_NGINX_WORKERS=4,
#   BENCH_SECONDS=5 by default.
#
# Needs root, iproute2, nginx with its echo module and influxd.  Exits 1
# when a goal is missed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" nginx-light libnginx-mod-http-echo influxdb curl iproute2
# shellcheck source=../tests/system/netns_lib.sh
source "$src/tests/system/netns_lib.sh"
build=${1:-$src/build/bench}
n=${SCALE_INSTANCES:-64}
each=${SCALE_WORKERS:-4}
delay_ms=${SCALE_DELAY_MS:-10}
sample=${SCALE_SAMPLE:-8}
secs=${BENCH_SECONDS:-5}
(( n >= 1 && n <= 200 )) || { echo "scale: SCALE_INSTANCES 1 to 200" >&2; exit 2; }
(( sample >= 1 && sample <= n )) || sample=$n

reason=$(netns_usable) || { echo "scale: $reason" >&2; exit 1; }
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic >/dev/null
velmic=$build/velmic

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  netns_end
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ulimit -n "$(ulimit -Hn)"

netns_begin 10.204.7
netns_host nginx 1
netns_host influx 2
for i in $(seq 0 $((n - 1))); do netns_host "i$i" $((10 + i)); done
NETNS_NGINX_WORKERS=${SCALE_NGINX_WORKERS:-4} NETNS_NGINX_LOG_BUFFER="buffer=256k flush=1s" \
  NETNS_NGINX_DELAY=$(awk -v d="$delay_ms" 'BEGIN { printf "%.3f", d / 1000 }') \
  netns_nginx nginx 8080 "$work/nginx"
netns_influxd influx "$work/influx"
page=/slow
(( delay_ms > 0 )) || page=/f100
cat >"$work/site.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"scale","version":"1"},"entries":[
 {"request":{"method":"GET","url":"http://${host_addr[nginx]}:8080$page","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR

# Starts instances INDEX... of run RUN as the Job's pods, all at one start
# 3 s ahead (more for many), and waits for them; sets statuses[INDEX].
declare -A statuses=()
run_instances() {
  local run=$1 i p
  shift
  netns_start_in $(( 2000 + 30 * $# ))
  netns_render "$n" $((n * each)) "$secs" "$influx_url" "$run" "$start_at" "$work/site.har"
  local -A started=()
  for i in "$@"; do
    ip netns exec "${netns_tag}-i$i" env JOB_COMPLETION_INDEX="$i" "${job_env[@]}" \
      "$velmic" "${job_args[@]}" >"$work/$run-$i.out" 2>"$work/$run-$i.err" &
    started[$i]=$!
  done
  for i in "$@"; do
    p=${started[$i]}
    wait "$p" && statuses[$i]=0 || statuses[$i]=$?
  done
  # nginx flushes its log every second.
  sleep 1.5
  netns_served "$work/nginx/access.log"
  : >"$work/nginx/access.log"
  rm -rf "$job_dir"
}
rate_of() { awk -v c="$1" -v s="$secs" 'BEGIN { printf "%.0f", c / s }'; }

# --- a sample alone -------------------------------------------------------------
declare -A alone=()
step=$(( n / sample ))
alone_sum=0 alone_count=0 alone_latency=""
for k in $(seq 0 $((sample - 1))); do
  i=$(( k * step ))
  run_instances "alone-$i" "$i"
  alone[$i]=$(rate_of "${served[${host_addr[i$i]}]:-0}")
  alone_sum=$(( alone_sum + alone[$i] ))
  alone_latency+=" $(netns_query "SELECT mean(\"Latency\") FROM test_result WHERE \"run\"='alone-$i'" | cut -d, -f4)"
  alone_count=$(( alone_count + 1 ))
done
alone_total=$(awk -v s="$alone_sum" -v c="$alone_count" -v n="$n" 'BEGIN { printf "%.0f", s / c * n }')

# CPU seconds (user + system) used so far by the processes of host NAME.
host_cpu() {
  local p total=0
  for p in $(ip netns pids "${netns_tag}-$1"); do
    [[ -r /proc/$p/stat ]] || continue
    total=$(( total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat") ))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}
# CPU seconds of this script's waited children (the instances, once ended).
children_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($14 + $15) / hz }' "/proc/$$/stat"
}

# --- all together ---------------------------------------------------------------
run="scale-$$"
# The writes InfluxDB's HTTP service took (its /debug/vars counter), to
# tell how the instances' results reach it.
influx_writes() {
  netns_exec influx curl -s "${influx_url%/*}/debug/vars" | tr ',' '\n' |
    awk -F: '/"httpd:/ { h = 1 } h && /^"writeReq"/ { print $2 + 0; exit }'
}
cpu_nginx=$(host_cpu nginx) cpu_influx=$(host_cpu influx) cpu_children=$(children_cpu)
writes=$(influx_writes)
run_instances "$run" $(seq 0 $((n - 1)))
cpu_nginx=$(awk -v a="$(host_cpu nginx)" -v b="$cpu_nginx" 'BEGIN { printf "%.1f", a - b }')
cpu_influx=$(awk -v a="$(host_cpu influx)" -v b="$cpu_influx" 'BEGIN { printf "%.1f", a - b }')
cpu_children=$(awk -v a="$(children_cpu)" -v b="$cpu_children" 'BEGIN { printf "%.1f", a - b }')
writes=$(( $(influx_writes) - writes ))
netns_points "$run"
merged_served=0 lost=0 lost_instances=0 failed=0 lo="" hi=""
printf '%-9s %-12s %10s %10s %8s %8s %9s %14s\n' instance address alone/s merged/s served points in-flight first-after-ms
for i in $(seq 0 $((n - 1))); do
  addr=${host_addr[i$i]}
  s=${served[$addr]:-0} p=${points[$i]:-0} f=${first[$addr]:-0}
  merged_served=$(( merged_served + s ))
  (( ${statuses[$i]} == 0 )) || failed=$(( failed + 1 ))
  beyond=$(( s - p - each ))
  (( beyond < 0 )) && beyond=0
  (( p > s )) && beyond=$(( p - s ))  # more points than requests: counted as wrong too
  (( beyond > 0 )) && lost_instances=$(( lost_instances + 1 ))
  lost=$(( lost + beyond ))
  if [[ -z $lo ]] || ge "$lo" "$f"; then lo=$f; fi
  if [[ -z $hi ]] || ge "$f" "$hi"; then hi=$f; fi
  printf '%-9s %-12s %10s %10s %8d %8d %9d %14s\n' "$i" "$addr" "${alone[$i]:--}" "$(rate_of "$s")" \
    "$s" "$p" $((s - p)) "$(awk -v f="$f" -v t="$start_ms" 'BEGIN { printf "%.1f", f * 1000 - t }')"
done
merged=$(rate_of "$merged_served")
latency=$(netns_query "SELECT mean(\"Latency\") FROM test_result WHERE \"run\"='$run'" | cut -d, -f4)
spread=$(awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
ratio=$(awk -v m="$merged" -v a="$alone_total" 'BEGIN { printf "%.2f", (a > 0 ? m / a : 0) }')

echo
printf '%-40s %14s %14s\n' "" alone together
printf '%-40s %14s %14s\n' "instances" "$alone_count (one at a time)" "$n"
printf '%-40s %14s %14s\n' "workers each, page delay" "$each, ${delay_ms} ms" "$each, ${delay_ms} ms"
printf '%-40s %14s %14s\n' "rate (req/s, at nginx)" "$alone_total (sum)" "$merged"
printf '%-40s %14s %14s\n' "mean latency (ms)" "$(median <<<"$alone_latency" | xargs printf '%.2f')" \
  "$(printf '%.2f' "$latency")"
printf '%-40s %14s %14s\n' "first-request spread (ms)" - "$spread"
printf '%-40s %14s %14s\n' "lost beyond in flight (results)" - "$lost"
echo "CPU of the run together (core-seconds over ${secs} s and the set-up): instances $cpu_children, nginx $cpu_nginx, influxd $cpu_influx"
echo "writes InfluxDB took during the run together: $writes ($(awk -v w="$writes" -v p="$(( ${points[*]/%/+} 0 ))" 'BEGIN { printf "%.1f", (w > 0 ? p / w : 0) }') results a write)"
echo "cores: $(nproc); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
(( failed == 0 )) && ok=0 || ok=1
verdict $ok "$n instances exited 0 ($failed did not)"
ge "$ratio" 0.9 && ok=0 || ok=1
verdict $ok "merged rate $merged/s vs sum alone $alone_total/s = ${ratio}x (goal 0.9x)"
ge 20 "$spread" && ok=0 || ok=1
verdict $ok "first requests of the $n instances within $spread ms (goal 20 ms)"
(( lost == 0 )) && ok=0 || ok=1
verdict $ok "results lost beyond those in flight: $lost, in $lost_instances instance(s) (goal 0)"
if (( fails > 0 )); then
  echo "bench/scale.sh: $fails goal(s) missed"
  exit 1
fi
echo "bench/scale.sh: all goals met"
