#!/usr/bin/env bash
# A velmic run through a real Slurm: a one-node cluster of this machine
# (munged with a key made here, slurmctld and slurmd, all in a temporary
# directory on free loopback ports), sbatch of deploy/slurm/velmic.sbatch
# with --ntasks=N, against nginx and InfluxDB on loopback.
#
# Goals (each printed as PASS/FAIL):
#  - the job completes and every task (instance) records under the job's id;
#  - each instance ran its share of the workers;
#  - requests nginx served less the points recorded at most the workers
#    (those in flight at the end);
#  - the instances' first results within 20 ms of each other.
#
#   bench/slurm.sh [BUILD_DIR]   (default build/bench, a Release build)
#   SLURM_TASKS=8, BENCH_SECONDS=5, BENCH_WORKERS=40 by default.
#
# Needs root (slurmd starts the tasks as the job's user).  Exits 1 when a
# goal is missed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib.sh
source "$src/scripts/lib.sh"
velmic_install_missing "${VELMIC_BUILD_PACKAGES[@]}" slurm-wlm munge nginx-light influxdb curl
# The packages' own daemons, if their scripts started any, are not this run's.
for svc in slurmctld slurmd munge; do service "$svc" stop >/dev/null 2>&1 || true; done
build=${1:-$src/build/bench}
tasks=${SLURM_TASKS:-8}
secs=${BENCH_SECONDS:-5}
workers=${BENCH_WORKERS:-40}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target velmic >/dev/null
velmic=$build/velmic

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"

# --- servers --------------------------------------------------------------------
bench_influxd "$work/influx"
pids+=("$influx_pid")
web_port=$(bench_free_port)
mkdir -p "$work/nginx/www"
head -c 100 /dev/zero | tr '\0' 'x' >"$work/nginx/www/f100"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 65536; }
http {
  access_log $work/nginx/access.log combined;
$(bench_nginx_paths "$work/nginx")
  server { listen 127.0.0.1:$web_port backlog=65535; root $work/nginx/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

# --- munge and a one-node Slurm -------------------------------------------------
mkdir -p "$work/munge" "$work/slurm/state" "$work/slurm/spool"
chmod 700 "$work/munge"
mungekey --create --keyfile="$work/munge/munge.key"
munged --key-file="$work/munge/munge.key" --socket="$work/munge/munge.sock" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
  --seed-file="$work/munge/munged.seed" --force
pids+=("$(cat "$work/munge/munged.pid")")
node=velmicbench
cpus=$(nproc)
cat >"$work/slurm/slurm.conf" <<CONF
ClusterName=velmicbench
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(bench_free_port)
SlurmdPort=$(bench_free_port)
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/slurmctld.log
SlurmdLogFile=$work/slurm/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus State=UNKNOWN
PartitionName=bench Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm/slurm.conf
slurmctld -D -i >"$work/slurm/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N "$node" >"$work/slurm/slurmd.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  sinfo -h -o '%T' 2>/dev/null | grep -q '^idle' && break
  sleep 0.2
done
sinfo -h -o '%T' | grep -q '^idle' || {
  echo "slurm did not come up; see $work/slurm/*.log" >&2
  tail -n 20 "$work"/slurm/*.log "$work"/slurm/*.out >&2
  exit 1
}
echo "slurm: node $node idle, $(sinfo -h -o '%c') CPUs"

# --- the run ----------------------------------------------------------------------
cat >"$work/site.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[
 {"request":{"method":"GET","url":"http://127.0.0.1:$web_port/f100","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR
per_task=$(( (cpus - 4) / tasks ))
(( per_task >= 1 )) || per_task=1
cd "$work"
job=$(VELMIC=$velmic VELMIC_START_MARGIN=5 sbatch --parsable --wait --ntasks="$tasks" \
  --cpus-per-task="$per_task" --output="$work/job-%j.out" \
  "$src/deploy/slurm/velmic.sbatch" -w "$workers" -d "$secs" \
  -u "http://127.0.0.1:$influx_port/slurm" "$work/site.har") && status=0 || status=$?
cd - >/dev/null
out=$(ls "$work"/job-*.out)
echo "sbatch --ntasks=$tasks --cpus-per-task=$per_task deploy/slurm/velmic.sbatch -w $workers -d $secs ..."
echo "job $job: $(head -n 1 "$out"), exit $status"
sleep 1

influx_query() {
  curl -s -G "http://127.0.0.1:$influx_port/query" -H 'Accept: application/csv' \
    --data-urlencode db=slurm --data-urlencode "q=$1" | tail -n +2
}
served=$(wc -l <"$work/nginx/access.log")
declare -A pts=() firsts=()
while IFS=, read -r _ tags _ count; do pts[${tags#instance=}]=$count; done \
  < <(influx_query "SELECT count(\"Latency\") FROM test_result WHERE \"run\"='$job' GROUP BY \"instance\"")
while IFS=, read -r _ tags t _; do firsts[${tags#instance=}]=$t; done \
  < <(influx_query "SELECT first(\"Latency\") FROM test_result WHERE \"run\"='$job' GROUP BY \"instance\"")

lo="" hi=""
for t in "${firsts[@]}"; do
  [[ -z $lo || $t -lt $lo ]] && lo=$t
  [[ -z $hi || $t -gt $hi ]] && hi=$t
done
printf '%-9s %8s %9s %16s\n' instance workers points first-result-ms
total=0 ok_shares=0
for i in $(seq 0 $((tasks - 1))); do
  w=$(( workers / tasks + (i < workers % tasks ? 1 : 0) ))
  p=${pts[$i]:-0}
  total=$((total + p))
  printf '%-9s %8d %9d %16s\n' "$i" "$w" "$p" \
    "$(awk -v t="${firsts[$i]:-0}" -v l="$lo" 'BEGIN { printf "%.1f", (t - l) / 1e6 }')"
  grep -q "Instance $i of $tasks: $w of $workers workers" "$out" || ok_shares=1
done
spread=$(awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
echo "requests served $served, points $total, in flight at the end $((served - total)) (workers $workers)"
echo "merged rate $(awk -v n="$total" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')/s"

echo
[[ $status == 0 && ${#pts[@]} == "$tasks" ]] && ok=0 || ok=1
verdict $ok "job $job exited $status, ${#pts[@]} of $tasks instances recorded under run $job"
verdict $ok_shares "each instance ran its share of the $workers workers"
(( served >= total && served - total <= workers )) && ok=0 || ok=1
verdict $ok "served - points = $((served - total)), within the $workers workers in flight"
ge 20 "$spread" && ok=0 || ok=1
verdict $ok "first results of the $tasks instances within $spread ms (goal 20 ms)"
if (( fails > 0 )); then
  tail -n 20 "$out"
  echo "bench/slurm.sh: $fails goal(s) missed"
  exit 1
fi
echo "bench/slurm.sh: all goals met"
