#!/usr/bin/env bash
# How long `cvzuzi status` takes against a running service, beside a bare process start
# (/bin/true) measured in the same run: the medians of RUNS runs of each, taken in turns, and the
# difference, which is what the tool itself costs (start-up, connection, two requests). Goal:
# under 10 ms.
#   bench/cvzuzi-status.sh      (BIN=build/bin, RUNS=100)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN:-$root/build/bin}"
runs="${RUNS:-100}"
. "$root/bench/lib.sh"
bench_workdir cvz-status
export CORVANE_PROGRAMDATA="$work/programdata" CORVANE_LOCALAPPDATA="$work/user"
mkdir -p "$CORVANE_PROGRAMDATA/Corvane"
port=$(bench_free_port)
cat > "$CORVANE_PROGRAMDATA/Corvane/CVZuziSvcConfig.json" <<JSON
{"AccountId": "bench", "SpoolerId": 1, "KeyId": 1, "PublicKey": "unused", "IpcPort": $port,
 "ReceiveFolder": "$work/Incoming", "SpoolFolder": "$work/Outgoing", "BackupFolder": "$work/Backup"}
JSON
"$bin/CVZuziSvc" -test > /dev/null &
bench_track $!
for _ in $(seq 200); do "$bin/cvzuzi" --host "127.0.0.1:$port" status > /dev/null 2>&1 && break; sleep 0.05; done

/usr/bin/python3 - "$bin/cvzuzi" "127.0.0.1:$port" "$runs" <<'PY'
import statistics, subprocess, sys, time
cvzuzi, host, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
status_cmd, true_cmd = [cvzuzi, "--host", host, "status"], ["/bin/true"]
timings = {"status": [], "true": []}
for _ in range(runs):
    for name, argv in (("status", status_cmd), ("true", true_cmd)):
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timings[name].append((time.perf_counter() - start) * 1000)
        if done.returncode != 0:
            sys.exit("bench: %s exited with %d" % (" ".join(argv), done.returncode))
status, bare = statistics.median(timings["status"]), statistics.median(timings["true"])
print("cvzuzi status: median %.2f ms over %d runs (min %.2f, max %.2f)"
      % (status, runs, min(timings["status"]), max(timings["status"])))
print("/bin/true:     median %.2f ms over %d runs (min %.2f, max %.2f)"
      % (bare, runs, min(timings["true"]), max(timings["true"])))
print("difference: %.2f ms (goal: under 10 ms); ratio %.1fx a bare process start" % (status - bare, status / bare))
PY
