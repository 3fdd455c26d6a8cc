#!/usr/bin/env bash
# Eight instances of one run, each on a host of its own (a network
# namespace on a Linux bridge), against nginx on one more host and InfluxDB
# on another, started exactly as the Indexed Job's pods would be: velmic with
# the arguments and environment that deploy/kubernetes/apply renders,
# JOB_COMPLETION_INDEX 0 to 7, the archive as the ConfigMap carries it.
# Checks, from the servers' side: each instance's requests nginx served
# (by its address) less its points in InfluxDB are at most its workers,
# which were in flight at the end; the instances' first requests are within
# 20 ms of each other; a ninth, started 2 s after the start time as a
# restarted pod would be, exits 1 and sends nothing.
#
#   tests/system/instances_netns.sh VELMIC_BINARY
#
# Exits 77 (skipped) when not root, or when namespaces, bridges, nginx or
# influxd are not to be had; 1 when a check fails.
set -euo pipefail
velmic=${1:?usage: $0 VELMIC_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
reason=$(netns_usable) || skip "$reason"
for c in nginx influxd curl base64; do
  command -v "$c" >/dev/null 2>&1 || skip "$c is not installed"
done

instances=8 workers=20 port=8080
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  netns_end
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

netns_begin 10.203.7
netns_host nginx 1
netns_host influx 2
for i in $(seq 0 $((instances - 1))); do netns_host "i$i" $((10 + i)); done
netns_host late 30
netns_nginx nginx "$port" "$work/nginx"
netns_influxd influx "$work/influx"
url="http://${host_addr[nginx]}:$port/f100"
# Across the bridge, with curl: a firewall on bridged traffic (bridge
# netfilter under a FORWARD policy of DROP) is the machine's, not velmic's.
[[ $(netns_exec i0 curl -s -m 5 -o /dev/null -w '%{http_code}' "$url" || true) == 200 ]] ||
  skip "hosts on the bridge cannot reach each other (a firewall on bridged traffic?)"
: >"$work/nginx/access.log"
cat >"$work/site.har" <<HAR
{"log":{"version":"1.2","creator":{"name":"instances_netns","version":"1"},"entries":[
 {"request":{"method":"GET","url":"$url","httpVersion":"HTTP/1.1","headers":[],"cookies":[]}}]}}
HAR

run="netns-$$"
# A few seconds ahead: enough for eight processes to come up, even built
# with the sanitizers.
netns_start_in 3000
netns_render "$instances" "$workers" 2s "$influx_url" "$run" "$start_at" "$work/site.har"

# The rendered Job: what makes its pods instances of one run.
for want in "completionMode: Indexed" "completions: $instances" "parallelism: $instances" \
  "backoffLimit: 0" "restartPolicy: Never" "topologyKey: kubernetes.io/hostname" \
  "name: VELMIC_RUN_ID" "name: VELMIC_START_AT" "configMap:"; do
  grep -Eq "^ *(- )?$want\$" "$job_dir/job.yaml" && ok=0 || ok=1
  verdict $ok "rendered Job holds '$want'"
done
cmp -s "$work/site.har" "$job_dir/archive.har" && ok=0 || ok=1
verdict $ok "the ConfigMap carries the archive byte for byte"
# Where a YAML parser is at hand, the manifests as Kubernetes reads them:
# the Job's fields, its pods' spread by their own label, the ConfigMap they
# mount, and the arguments and environment the pods below are started with.
if python3 -c 'import yaml' 2>/dev/null; then
  python3 - "$job_dir/job.yaml" "$instances" "$work/site.har" "${job_env[@]}" -- "${job_args[@]}" <<'PY' && ok=0 || ok=1
import base64, sys, yaml
path, n, har = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rest = sys.argv[4:]
env, args = rest[:rest.index("--")], rest[rest.index("--") + 1:]
cm, job = list(yaml.safe_load_all(open(path)))
assert (cm["kind"], job["kind"]) == ("ConfigMap", "Job")
spec = job["spec"]
assert spec["completionMode"] == "Indexed" and spec["completions"] == spec["parallelism"] == n
assert spec["backoffLimit"] == 0
pod = spec["template"]["spec"]
assert pod["restartPolicy"] == "Never"
spread = pod["topologySpreadConstraints"][0]
assert spread["topologyKey"] == "kubernetes.io/hostname" and spread["maxSkew"] == 1
labels = spec["template"]["metadata"]["labels"]
assert all(labels.get(k) == v for k, v in spread["labelSelector"]["matchLabels"].items())
assert pod["volumes"][0]["configMap"]["name"] == cm["metadata"]["name"]
assert base64.b64decode(cm["binaryData"]["archive.har"]) == open(har, "rb").read()
c = pod["containers"][0]
assert c["volumeMounts"][0]["mountPath"] == "/etc/velmic"
assert [a.replace("/etc/velmic/", "") for a in c["args"]] == [a.split("/")[-1] if a.endswith("archive.har") else a for a in args], c["args"]
assert ["%s=%s" % (e["name"], e["value"]) for e in c["env"] if "value" in e] == env
PY
  verdict $ok "the manifests parse as YAML and hold the Job, the ConfigMap and the pods' command line"
fi
echo "pods run: velmic ${job_args[*]}"
echo "     with: ${job_env[*]} JOB_COMPLETION_INDEX=0..$((instances - 1))"

for i in $(seq 0 $((instances - 1))); do
  ip netns exec "${netns_tag}-i$i" env JOB_COMPLETION_INDEX="$i" "${job_env[@]}" \
    "$velmic" "${job_args[@]}" >"$work/i$i.out" 2>"$work/i$i.err" &
  pids+=($!)
done

# A pod started again 2 s after the start time, on a host of its own.
sleep "$(awk -v t="$start_ms" -v now="$(date +%s%3N)" 'BEGIN { d = (t + 2000 - now) / 1000; print (d > 0 ? d : 0) }')"
set +e
ip netns exec "${netns_tag}-late" env JOB_COMPLETION_INDEX=$((instances - 1)) "${job_env[@]}" \
  "$velmic" "${job_args[@]}" >"$work/late.out" 2>"$work/late.err"
late_status=$?
set -e

statuses=()
for i in $(seq 0 $((instances - 1))); do
  set +e
  wait "${pids[$i]}"
  statuses+=($?)
  set -e
done
pids=()

netns_points "$run"
run_points=$(netns_query "SELECT count(\"Event\") FROM test_run WHERE \"run\"='$run'" | cut -d, -f4)
netns_served "$work/nginx/access.log"

printf '%-9s %-12s %7s %8s %8s %9s %14s\n' instance address workers served points in-flight first-after-ms
lo="" hi=""
for i in $(seq 0 $((instances - 1))); do
  addr=${host_addr[i$i]}
  w=$(( workers / instances + (i < workers % instances ? 1 : 0) ))
  s=${served[$addr]:-0} p=${points[$i]:-0}
  f=${first[$addr]:-0}
  printf '%-9s %-12s %7d %8d %8d %9d %14s\n' "$i" "$addr" "$w" "$s" "$p" $((s - p)) \
    "$(awk -v f="$f" -v t="$start_ms" 'BEGIN { printf "%.0f", f * 1000 - t }')"
  [[ ${statuses[$i]} == 0 ]] && ok=0 || ok=1
  verdict $ok "instance $i exited ${statuses[$i]} (want 0)"
  grep -q "Instance $i of $instances: $w of $workers workers" "$work/i$i.err" && ok=0 || ok=1
  verdict $ok "instance $i ran its share, $w of $workers workers"
  (( p > 0 && s >= p && s - p <= w )) && ok=0 || ok=1
  verdict $ok "instance $i: $s served - $p points = $((s - p)), within its $w workers in flight"
  if [[ -z $lo ]] || ge "$lo" "$f"; then lo=$f; fi
  if [[ -z $hi ]] || ge "$f" "$hi"; then hi=$f; fi
done
spread=$(awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
(( spread <= 20 )) && ok=0 || ok=1
verdict $ok "first requests of the $instances instances within $spread ms of each other (at most 20)"
# nginx gives its times in whole milliseconds: 2 ms of slack.
ge "$lo" "$(awk -v t="$start_ms" 'BEGIN { printf "%.3f", (t - 2) / 1000 }')" && ok=0 || ok=1
verdict $ok "no first request before the start time"

[[ $late_status == 1 ]] && grep -q 'start time passed' "$work/late.err" && ok=0 || ok=1

verdict $ok "the pod started 2 s late exited $late_status (want 1): $(grep -o 'start time passed[^"]*' "$work/late.err" || true)"
[[ -z ${served[${host_addr[late]}]:-} ]] && ok=0 || ok=1
verdict $ok "nginx served nothing to the late pod's address (${served[${host_addr[late]}]:-0} requests)"
[[ $run_points == $((2 * instances)) ]] && ok=0 || ok=1
verdict $ok "InfluxDB holds the start and end points of the $instances instances only ($run_points)"

# report's view of the instances.
netns_exec influx "$velmic" report -u "$influx_url" --run "$run" --by instance \
  >"$work/by.txt" 2>"$work/by.err" || true
grep -Eq "^instances: $instances of $instances, starts within [0-9.]+ m?s, ends within [0-9.]+ m?s" "$work/by.txt" && ok=0 || ok=1
verdict $ok "report --by instance: $(grep -m 1 "^instances: " "$work/by.txt" || head -n 1 "$work/by.txt")"
for i in $(seq 0 $((instances - 1))); do
  tr -d , <"$work/by.txt" | awk -v i="$i" -v p="${points[$i]:-0}" '$1 == i && $2 == p { ok = 1 } END { exit !ok }' && ok=0 || ok=1
  verdict $ok "report --by instance: instance $i counts ${points[$i]:-0} requests, as its points"
done
set +e
netns_exec influx "$velmic" report -u "$influx_url" --run "$run" --expect-instances 9 \
  >/dev/null 2>&1
status=$?
set -e
[[ $status == 1 ]] && ok=0 || ok=1
verdict $ok "report --expect-instances 9 of a run of $instances exits $status (want 1)"

if (( fails > 0 )); then
  for i in $(seq 0 $((instances - 1))); do echo "--- instance $i:"; tail -n 5 "$work/i$i.err"; done
  echo "instances_netns: $fails check(s) failed"
  exit 1
fi
echo "instances_netns: all checks passed"
