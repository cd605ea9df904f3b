#!/usr/bin/env bash
# Idle means idle: the service, running with nothing to do, measured over 10 seconds: CPU time
# used and how often its threads woke up (context switches of all its threads).
#   bench/service-idle.sh      (BIN=build/bin, SECONDS_IDLE=10)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN:-$root/build/bin}"
idle="${SECONDS_IDLE:-10}"
. "$root/bench/lib.sh"
bench_workdir cvz-idle
export CORVANE_PROGRAMDATA="$work"
mkdir -p "$work/Corvane"
cat > "$work/Corvane/CVZuziSvcConfig.json" <<JSON
{"AccountId": "idle", "SpoolerId": 1, "KeyId": 1, "PublicKey": "unused",
 "ReceiveFolder": "$work/Incoming", "SpoolFolder": "$work/Outgoing", "BackupFolder": "$work/Backup"}
JSON
"$bin/CVZuziSvc" -test > /dev/null &
svc=$!
bench_track "$svc"
for _ in $(seq 100); do grep -qs "Svc running" "$work/Corvane/log/CVZuziSvc.log" && break; sleep 0.05; done
sleep 1
sample() { # CPU ticks and context switches over all threads
  local ticks=0 switches=0
  for t in /proc/$svc/task/*; do
    read -r -a f < "$t/stat"; ticks=$((ticks + f[13] + f[14]))
    switches=$((switches + $(awk '/ctxt_switches/ { s += $2 } END { print s }' "$t/status")))
  done
  echo "$ticks $switches"
}
read -r t0 s0 < <(sample)
sleep "$idle"
read -r t1 s1 < <(sample)
threads=$(ls /proc/$svc/task | wc -l)
echo "idle ${idle}s, $threads threads: CPU $(( (t1 - t0) * 1000 / $(getconf CLK_TCK) )) ms, wake-ups $((s1 - s0)) (goal: 0 ms; no polling)"
