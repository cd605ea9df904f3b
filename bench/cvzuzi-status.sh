#!/usr/bin/env bash
# How long `cvzuzi status` takes against a running service, over its local socket (`localhost`)
# and over TCP, beside a bare process start (/bin/true) measured in the same run: the medians of
# RUNS runs of each, taken in turns, and the differences, which are what the tool itself costs
# (start-up, connection, two requests). Goal over the local socket: under 5 ms.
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

test -S "$CORVANE_PROGRAMDATA/Corvane/run/ipc.sock" || { echo "bench: the service made no local socket" >&2; exit 1; }

/usr/bin/python3 - "$bin/cvzuzi" "$port" "$runs" <<'PY'
import statistics, subprocess, sys, time
cvzuzi, port, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {"local socket": [cvzuzi, "--host", "localhost:" + port, "status"],
            "TCP": [cvzuzi, "--host", "127.0.0.1:" + port, "status"],
            "/bin/true": ["/bin/true"]}
timings = {name: [] for name in commands}
for _ in range(runs):
    for name, argv in commands.items():
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timings[name].append((time.perf_counter() - start) * 1000)
        if done.returncode != 0:
            sys.exit("bench: %s exited with %d" % (" ".join(argv), done.returncode))
medians = {name: statistics.median(t) for name, t in timings.items()}
for name, t in timings.items():
    print("%-13s median %.2f ms over %d runs (min %.2f, max %.2f)" % (name + ":", medians[name], runs, min(t), max(t)))
bare = medians["/bin/true"]
for name, goal in (("local socket", " (goal: under 5 ms)"), ("TCP", "")):
    print("cvzuzi status over %s: %.2f ms over a bare process start%s; ratio %.1fx"
          % (name, medians[name] - bare, goal, medians[name] / bare))
PY
