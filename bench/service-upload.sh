#!/usr/bin/env bash
# The service end to end against refserver on loopback, both sides in one run:
#   1. one 1 GiB file dropped into Incoming until verified at the server (and in Backup), against
#      `curl -T` of the same file to the same refserver; goal >= 0.9x; the service's peak RSS
#      (goal < 64 MiB);
#   2. 1,000 files of 10 KiB dropped at once from one process, at 2 and at 4 concurrent uploads,
#      items per second from the first rename until all are in Backup, against a same-protocol
#      anchor (bench/same_protocol_client.py: per item the very calls the service makes, kept-alive
#      connections, the same concurrency; goal >= 1.0x), and for reference against curl uploading
#      the same files into one session over one connection.
#
#   3. the same 1,000 files at 2 concurrent uploads with KEPT backups already in Backup and a
#      30-day expiry (BackupExpireSecs 2592000), against the same anchor; goal >= 1.0x.
#
#   bench/service-upload.sh     (BIN=build/bin, SIZE_MB=1024, FILES=1000, ROUNDS=3, KEPT=10000,
#                                SKIP_BIG=1 leaves out part 1, MODES="2 4 2kept" the parts of 2
#                                and 3 to run, WORK=dir)
#
#   STRACE=1 SKIP_BIG=1 ROUNDS=1 bench/service-upload.sh: no timing; the service's system calls
#   per item and the wall time each takes, counted by `strace -c -w -f` from the first drop until
#   the service stopped.
#
#   FLUSH=off: a diagnosis, never a result. The service's fsync and fdatasync return at once
#   (a preloaded library), which shows what the durable upload mark costs on this disk.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN:-$root/build/bin}"
size_mb="${SIZE_MB:-1024}"
files="${FILES:-1000}"
rounds="${ROUNDS:-3}"
kept="${KEPT:-10000}"
. "$root/bench/lib.sh"
bench_require curl openssl /usr/bin/python3
bench_workdir cvz-service-bench
now() { date +%s.%N; }

# The server, with an account, and a service configured for it.
"$bin/refserver" --data "$work/server" --init-account > "$work/account.json"
"$bin/refserver" --data "$work/server" --listen 127.0.0.1:0 --port-file "$work/port" > /dev/null 2>&1 &
bench_track $!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
site="http://127.0.0.1:$(cat "$work/port")/"
export CORVANE_PROGRAMDATA="$work/programdata"
mkdir -p "$CORVANE_PROGRAMDATA/Corvane" "$work/stage"
start_service() { # concurrent uploads [backup expiry, default for ever]
  /usr/bin/python3 - "$work" "$site" "$1" "${2:-4294967295}" <<'PY'
import json, os, sys
work, site, threads, expiry = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
cfg = json.load(open(os.path.join(work, "account.json")))
cfg.update({"SrvURL": site, "SrvURL2": site, "ReceiveFolder": work + "/Incoming", "SpoolFolder": work + "/Outgoing",
            "BackupFolder": work + "/Backup", "BackupExpireSecs": expiry, "ConcurrentUploads": threads})
json.dump(cfg, open(os.path.join(os.environ["CORVANE_PROGRAMDATA"], "Corvane", "CVZuziSvcConfig.json"), "w"))
PY
  rm -f "$CORVANE_PROGRAMDATA/Corvane/log/CVZuziSvc.log"
  # Its echo of every log line goes to a file: the anchor writes nothing per item either.
  LD_PRELOAD="$preload" "$bin/CVZuziSvc" -test > /dev/null 2> "$work/service.stderr" &
  svc=$!
  bench_track "$svc"
  for _ in $(seq 100); do grep -qs "Svc running" "$CORVANE_PROGRAMDATA/Corvane/log/CVZuziSvc.log" && break; sleep 0.05; done
}
stop_service() { kill -INT "$svc"; wait "$svc" 2>/dev/null || true; }
preload=
if [ "${FLUSH:-}" = off ]; then
  printf 'int fsync(int fd) { (void)fd; return 0; }\nint fdatasync(int fd) { (void)fd; return 0; }\n' > "$work/noflush.c"
  cc -shared -fPIC -O2 -o "$work/noflush.so" "$work/noflush.c"
  preload="$work/noflush.so"
  echo "bench: FLUSH=off, the service never flushes to disk: a diagnosis, not a result"
fi
start_service 2

# A session for curl, opened the way the service opens one.
session() {
  /usr/bin/python3 - "$work" "$site" <<'PY'
import base64, json, subprocess, sys, time, urllib.request
work, site = sys.argv[1:3]
a = json.load(open(work + "/account.json"))
open(work + "/pub.pem", "w").write(a["PublicKey"])
token = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", work + "/pub.pem"],
                       input=json.dumps({"time": int(time.time()), "account": a["AccountId"], "node": str(a["SpoolerId"])}).encode(),
                       capture_output=True, check=True).stdout
call = {"json_rpc": "2.0", "id": 1, "method": "get_session", "params": {"key_id": str(a["KeyId"]), "token": base64.b64encode(token).decode()}}
req = urllib.request.Request(site + "publicinterface/jsonrpc", json.dumps(call).encode(), {"Content-Type": "application/json"})
print(json.load(urllib.request.urlopen(req))["result"]["session_id"])
PY
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
wait_backup() { # name, expected count of entries in Backup
  until [ "$(ls "$work/Backup" 2>/dev/null | grep -c "$1")" -ge "$2" ]; do sleep 0.005; done
}

if [ -z "${SKIP_BIG:-}" ]; then
echo "bench: ${size_mb} MiB file"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/big.pdf"
svc_big=(); curl_big=()
for r in $(seq "$rounds"); do
  sid=$(session)
  t0=$(now); curl -sf -o /dev/null -T "$work/big.pdf" "${site}direct_upload/$sid/big.pdf"; t1=$(now)
  curl_big+=("$(echo "$t1 - $t0" | bc)")
  cp "$work/big.pdf" "$work/stage/big$r.pdf"   # same file system as Incoming: the drop is a rename
  sync
  t0=$(now); mv "$work/stage/big$r.pdf" "$work/Incoming/"; wait_backup "big$r.pdf" 1; t1=$(now)
  svc_big+=("$(echo "$t1 - $t0" | bc)")
done
c=$(printf '%s\n' "${curl_big[@]}" | median); s=$(printf '%s\n' "${svc_big[@]}" | median)
rss=$(awk '/VmHWM/ { print $2 }' "/proc/$svc/status")
printf 'curl -T          %6.3f s  %7.1f MiB/s\n' "$c" "$(echo "$size_mb / $c" | bc -l)"
printf 'service (drop->verified->Backup) %6.3f s  %7.1f MiB/s\n' "$s" "$(echo "$size_mb / $s" | bc -l)"
printf 'ratio service/curl throughput: %.2fx (goal >= 0.9x); service peak RSS %d MiB (goal < 64 MiB)\n' \
  "$(echo "$c / $s" | bc -l)" "$((rss / 1024))"
rm -f "$work"/big.pdf "$work"/Backup/big*.pdf
fi

# Renames every file of a folder into Incoming from this one process, then waits until all are in
# Backup; prints items per second. Every 10 ms it looks for the items in the order they were
# dropped, from the first one not yet seen: a few stats, where listing a Backup that keeps
# thousands of items would take a core from the service.
drop_and_wait() { # folder, name prefix
  /usr/bin/python3 - "$1" "$work/Incoming" "$work/Backup" "$2" <<'PY'
import os, sys, time
src, incoming, backup, prefix = sys.argv[1:5]
names = sorted(os.listdir(src))
t0 = time.monotonic()
for n in names:
    os.rename(os.path.join(src, n), os.path.join(incoming, prefix + n))
seen = 0
while seen < len(names):
    while seen < len(names) and os.path.lexists(os.path.join(backup, prefix + names[seen])):
        seen += 1
    if seen < len(names):
        time.sleep(0.01)
print(f"{len(names) / (time.monotonic() - t0):.1f}")
PY
}

# The service's system calls while it takes the files of a folder, from the first drop until it
# stopped: strace follows each of its threads.
count_syscalls() { # folder, name prefix, label
  strace -c -w -f -o "$work/strace" -p "$(ls "/proc/$svc/task" | paste -sd,)" 2> /dev/null &
  local tracer=$!
  sleep 1   # attached to every thread
  drop_and_wait "$1" "$2" > /dev/null
  stop_service
  wait "$tracer" || true
  local calls; calls=$(awk '$NF == "total" { print $4 }' "$work/strace")
  printf '%s: %d system calls for %d items, %.1f per item; the most frequent per item, with the wall time of one:\n' \
    "$3" "$calls" "$files" "$(echo "$calls / $files" | bc -l)"
  awk -v n="$files" '$1 ~ /^[0-9.]+$/ && $NF != "total" { printf "  %-18s %6.2f  %6d us\n", $NF, $4 / n, $3 }' "$work/strace" \
    | sort -k2 -g -r | head -15
}

echo "bench: $files files of 10 KiB"
stop_service
# "2" and "4": default settings; "2kept": KEPT backups a day old in Backup, a 30-day expiry.
for mode in ${MODES:-2 4 2kept}; do
  conc=${mode%kept}
  if [ "$mode" = 2kept ]; then
    mkdir -p "$work/Backup"
    /usr/bin/python3 - "$work/Backup" "$kept" <<'PY'
import os, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
day_ago = time.time() - 86400
for i in range(count):
    path = os.path.join(folder, f"kept{i}.pdf")
    with open(path, "wb") as f:
        f.write(b"kept")
    os.utime(path, (day_ago, day_ago))
PY
    expiry=2592000
  else
    expiry=""
  fi
  start_service "$conc" $expiry
  svc_many=(); anchor_many=(); curl_many=()
  for r in $(seq "$rounds"); do
    set_dir="$work/set$mode-$r"
    mkdir -p "$set_dir/files" "$work/stage/many$mode-$r"
    for i in $(seq "$files"); do head -c 10240 /dev/urandom > "$set_dir/files/f$i.pdf"; done
    cp "$set_dir/files"/* "$work/stage/many$mode-$r/"
    if [ -n "${STRACE:-}" ]; then
      count_syscalls "$work/stage/many$mode-$r" "c$mode-r$r-" "$conc${mode#$conc}"
      start_service "$conc" $expiry
      continue
    fi
    anchor_many+=("$("$root/bench/same_protocol_client.py" "$site" "$work/account.json" "$set_dir/files" "$conc")")
    sid=$(session)
    t0=$(now); (cd "$set_dir/files" && curl -sf -o /dev/null -T "{$(ls | paste -sd, -)}" "${site}direct_upload/$sid/"); t1=$(now)
    curl_many+=("$(echo "$files / ($t1 - $t0)" | bc -l)")
    svc_many+=("$(drop_and_wait "$work/stage/many$mode-$r" "c$mode-r$r-")")
  done
  stop_service
  if [ -n "${STRACE:-}" ]; then continue; fi
  a=$(printf '%s\n' "${anchor_many[@]}" | median); c=$(printf '%s\n' "${curl_many[@]}" | median)
  s=$(printf '%s\n' "${svc_many[@]}" | median)
  label="$conc concurrent"; [ "$mode" = 2kept ] && label="$conc concurrent, $kept backups kept, 30-day expiry"
  printf '%s: service %7.1f items/s, same-protocol anchor %7.1f items/s, curl keep-alive %7.1f files/s\n' \
    "$label" "$s" "$a" "$c"
  printf '%s: ratio service/anchor %.2fx (goal >= 1.0x); service/curl %.2fx (reference); rounds service %s anchor %s\n' \
    "$label" "$(echo "$s / $a" | bc -l)" "$(echo "$s / $c" | bc -l)" "${svc_many[*]}" "${anchor_many[*]}"
done
