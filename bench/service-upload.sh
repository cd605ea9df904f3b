#!/usr/bin/env bash
# The service end to end against refserver on loopback, both sides in one run:
#   1. one 1 GiB file dropped into Incoming until verified at the server (and in Backup), against
#      `curl -T` of the same file to the same refserver; goal >= 0.9x; the service's peak RSS
#      (goal < 64 MiB);
#   2. 1,000 files of 10 KiB dropped at once from one process, items per second from the first
#      rename until all are in Backup, against a same-protocol anchor (bench/same_protocol_client.py:
#      per item the very calls the service makes, kept-alive connections, the same concurrency),
#      and for reference against curl uploading the same files into one session over one
#      connection. One run takes every mode, its rounds interleaved: round 1 of each mode, then
#      round 2 of each..., and within a round the service and the anchor take turns going first,
#      so that drift on a shared machine hits both sides. The modes:
#        2, 4       2 and 4 concurrent uploads on this machine's disk; goal >= 0.9x the anchor;
#        2kept      2 concurrent uploads with KEPT backups already in Backup, the first of them
#                   coming due one after another while the service uploads, as in a long-lived
#                   installation with a 30-day expiry (see keep_backups); goal: the kept backups cost nothing measurable,
#                   the service's ratio to itself in mode 2 (printed when 2 runs too) is 1.0x
#                   within the spread, and >= 0.9x the anchor as at 2;
#        2journal   2 concurrent uploads with Incoming, Outgoing, Backup, the service's program
#                   data and refserver's data on a journaled ext4 file system in a loop file the
#                   benchmark makes and mounts (as root), where a flush really reaches the
#                   journal, as on servers; goal >= 0.8x the anchor uploading to a refserver on
#                   the same file system. It is unmounted and removed at exit, also on a failure
#                   or Ctrl+C.
#      Each mode has its own refserver and folders. Every timed round starts the service afresh
#      and waits until it is idle before the drop. Printed per mode: medians, the spread (min-max)
#      of the rounds, the ratio of the medians with its goal and the range of the round-by-round
#      ratios; the CPU time (user+sys) per item of the service (from /proc/PID/stat, from the drop
#      until it is idle again) beside the anchor's (its own process, while it uploads), and
#      refserver's while serving each; the service's CPU time from its start until idle (where
#      kept backups are looked over for expiry); then, from one more round that is not timed, the
#      system calls per item of the service (`strace -c -f` attached to all its threads, from the
#      drop until it is idle again) beside the anchor's (`strace -c -f` of the whole client, less
#      a run of it with nothing to send).
#
#   bench/service-upload.sh     (BIN=build/bin, SIZE_MB=1024, FILES=1000, ROUNDS=3, KEPT=10000,
#                                SKIP_BIG=1 leaves out part 1, MODES="2 4 2kept 2journal" the
#                                modes of part 2 (any count of uploads before "", "kept" or
#                                "journal"), LOOP_MB=1024 the size of the journaled file system,
#                                CALLS=0 leaves out the counting of system calls, WORK=dir, KEEP=1
#                                leaves the work folder, STALL_S=120 how long a round may go
#                                without an item reaching Backup before the run fails)
#
#   STRACE=1 SKIP_BIG=1 bench/service-upload.sh: no timing; only the system-call round, with the
#   most frequent calls per item and the wall time one takes (`strace -c -w -f`).
#
#   FLUSH=off: a diagnosis, never a result. The service's fsync and fdatasync return at once
#   (a preloaded library), which shows what its durable records of outcomes cost on this disk.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN:-$root/build/bin}"
size_mb="${SIZE_MB:-1024}"
files="${FILES:-1000}"
rounds="${ROUNDS:-3}"
kept="${KEPT:-10000}"
modes="${MODES:-2 4 2kept 2journal}"
loop_mb="${LOOP_MB:-1024}"
count_calls="${CALLS:-1}"
[ -n "${STRACE:-}" ] && count_calls=1
. "$root/bench/lib.sh"
bench_require curl openssl /usr/bin/python3
[ "$count_calls" = 0 ] || bench_require strace
case " $modes " in
  *journal*)
    bench_require fallocate mkfs.ext4 mount umount
    if [ "$(id -u)" != 0 ]; then
      echo "bench: a journal mode mounts a loop file, which needs root (or leave it out of MODES)" >&2
      exit 2
    fi
    ;;
esac
bench_workdir cvz-service-bench
now() { date +%s.%N; }
hz=$(getconf CLK_TCK)

# Checks the modes before anything is started.
for mode in $modes; do
  conc=${mode%%[!0-9]*}
  case "${mode#"$conc"}" in "" | kept | journal) ;; *) echo "bench: unknown mode $mode" >&2; exit 2 ;; esac
  [ -n "$conc" ] && [ "$conc" -ge 1 ] || { echo "bench: mode $mode names no count of uploads" >&2; exit 2; }
done

# The journaled file system: a loop file, unmounted (which frees the loop device) at exit.
journal_mnt=
mount_journal() {
  journal_mnt="$work/journaled"
  # Its space taken now: a disk that cannot hold it fails here, not as a file system gone
  # read-only halfway through a round.
  fallocate -l "${loop_mb}M" "$work/journaled.img"
  # Inode tables and journal made now, not by a kernel thread during the rounds.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/journaled.img"
  mkdir -p "$journal_mnt"
  mount -o loop "$work/journaled.img" "$journal_mnt"
  bench_on_exit unmount_journal
}
unmount_journal() {
  local _
  for _ in 1 2 3 4 5; do umount "$journal_mnt" 2>/dev/null && return 0; sleep 0.2; done
  umount -l "$journal_mnt"
}

# A mode's folder: its refserver's data, its account, the service's folders and program data,
# the files it is given. Prints the folder; sets nothing.
base_of() { # mode
  case "$1" in *journal) echo "$journal_mnt/$1" ;; *) echo "$work/$1" ;; esac
}

# A refserver per mode, with an account. ref_pid[mode], site[mode].
declare -A ref_pid site
start_server() { # mode
  local base; base=$(base_of "$1")
  mkdir -p "$base/programdata/Corvane" "$base/stage" "$base/sets"
  "$bin/refserver" --data "$base/server" --init-account > "$base/account.json"
  "$bin/refserver" --data "$base/server" --listen 127.0.0.1:0 --port-file "$base/port" > /dev/null 2>&1 &
  ref_pid[$1]=$!
  bench_track "${ref_pid[$1]}"
  for _ in $(seq 100); do [ -s "$base/port" ] && break; sleep 0.05; done
  [ -s "$base/port" ] || { echo "bench: refserver for $1 did not start" >&2; exit 1; }
  site[$1]="http://127.0.0.1:$(cat "$base/port")/"
}

# CPU time (user+sys, clock ticks) of a process and all its threads so far.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# Waits until the service has used no CPU time for 0.3 s (at most 30 s).
settle() {
  local before after _
  before=$(cpu_ticks "$svc")
  for _ in $(seq 100); do
    sleep 0.3
    kill -0 "$svc" 2>/dev/null || { echo "bench: the service ended; its log:" >&2; tail -20 "$svc_log" >&2; exit 1; }
    after=$(cpu_ticks "$svc")
    [ "$after" = "$before" ] && return 0
    before=$after
  done
}

svc=
start_service() { # mode
  local base conc expiry
  base=$(base_of "$1")
  conc=${1%%[!0-9]*}
  expiry=4294967295
  case "$1" in *kept) expiry=$(($(date +%s) + 2 - ${kept_since[$1]})) ;; esac
  export CORVANE_PROGRAMDATA="$base/programdata"
  /usr/bin/python3 - "$base" "${site[$1]}" "$conc" "$expiry" <<'PY'
import json, os, sys
base, site, threads, expiry = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
cfg = json.load(open(os.path.join(base, "account.json")))
cfg.update({"SrvURL": site, "SrvURL2": site, "ReceiveFolder": base + "/Incoming", "SpoolFolder": base + "/Outgoing",
            "BackupFolder": base + "/Backup", "BackupExpireSecs": expiry, "ConcurrentUploads": threads})
json.dump(cfg, open(os.path.join(os.environ["CORVANE_PROGRAMDATA"], "Corvane", "CVZuziSvcConfig.json"), "w"))
PY
  svc_log="$CORVANE_PROGRAMDATA/Corvane/log/CVZuziSvc.log"
  rm -f "$svc_log"
  # Its echo of every log line goes to a file: the anchor writes nothing per item either.
  LD_PRELOAD="$preload" "$bin/CVZuziSvc" -test > /dev/null 2> "$work/service.stderr" &
  svc=$!
  bench_track "$svc"
  for _ in $(seq 200); do grep -qs "Svc running" "$svc_log" && break; sleep 0.05; done
  if ! grep -qs "Svc running" "$svc_log"; then
    echo "bench: the service did not start for $1" >&2
    cat "$work/service.stderr" >&2
    exit 1
  fi
  settle
}
stop_service() { kill -INT "$svc"; wait "$svc" 2>/dev/null || true; bench_untrack "$svc"; svc=; }
preload=
if [ "${FLUSH:-}" = off ]; then
  printf 'int fsync(int fd) { (void)fd; return 0; }\nint fdatasync(int fd) { (void)fd; return 0; }\n' > "$work/noflush.c"
  cc -shared -fPIC -O2 -o "$work/noflush.so" "$work/noflush.c"
  preload="$work/noflush.so"
  echo "bench: FLUSH=off, the service never flushes to disk: a diagnosis, not a result"
fi

# A session for curl, opened the way the service opens one.
session() { # mode
  local base; base=$(base_of "$1")
  /usr/bin/python3 - "$base" "${site[$1]}" <<'PY'
import base64, json, subprocess, sys, time, urllib.request
base, site = sys.argv[1:3]
a = json.load(open(base + "/account.json"))
open(base + "/pub.pem", "w").write(a["PublicKey"])
token = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", base + "/pub.pem"],
                       input=json.dumps({"time": int(time.time()), "account": a["AccountId"], "node": str(a["SpoolerId"])}).encode(),
                       capture_output=True, check=True).stdout
call = {"json_rpc": "2.0", "id": 1, "method": "get_session", "params": {"key_id": str(a["KeyId"]), "token": base64.b64encode(token).decode()}}
req = urllib.request.Request(site + "publicinterface/jsonrpc", json.dumps(call).encode(), {"Content-Type": "application/json"})
print(json.load(urllib.request.urlopen(req))["result"]["session_id"])
PY
}
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
wait_backup() { # Backup folder, name, expected count of entries
  until [ "$(ls "$1" 2>/dev/null | grep -c "$2")" -ge "$3" ]; do sleep 0.005; done
}

if [ -z "${SKIP_BIG:-}" ]; then
echo "bench: ${size_mb} MiB file"
start_server 2big
base=$(base_of 2big)
start_service 2big
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/big.pdf"
svc_big=(); curl_big=()
for r in $(seq "$rounds"); do
  sid=$(session 2big)
  t0=$(now); curl -sf -o /dev/null -T "$work/big.pdf" "${site[2big]}direct_upload/$sid/big.pdf"; t1=$(now)
  curl_big+=("$(echo "$t1 - $t0" | bc)")
  cp "$work/big.pdf" "$base/stage/big$r.pdf"   # same file system as Incoming: the drop is a rename
  sync
  t0=$(now); mv "$base/stage/big$r.pdf" "$base/Incoming/"; wait_backup "$base/Backup" "big$r.pdf" 1; t1=$(now)
  svc_big+=("$(echo "$t1 - $t0" | bc)")
done
c=$(printf '%s\n' "${curl_big[@]}" | median); s=$(printf '%s\n' "${svc_big[@]}" | median)
rss=$(awk '/VmHWM/ { print $2 }' "/proc/$svc/status")
printf 'curl -T          %6.3f s  %7.1f MiB/s\n' "$c" "$(echo "$size_mb / $c" | bc -l)"
printf 'service (drop->verified->Backup) %6.3f s  %7.1f MiB/s\n' "$s" "$(echo "$size_mb / $s" | bc -l)"
printf 'ratio service/curl throughput: %.2fx (goal >= 0.9x); service peak RSS %d MiB (goal < 64 MiB)\n' \
  "$(echo "$c / $s" | bc -l)" "$((rss / 1024))"
stop_service
rm -f "$work"/big.pdf "$base"/Backup/big*.pdf
fi

# Renames every file of a folder into Incoming from this one process, then waits until all are in
# Backup; prints items per second. Every 10 ms it looks for the items in the order they were
# dropped, from the first one not yet seen: a few stats, where listing a Backup that keeps
# thousands of items would take a core from the service. Fails when none arrived for STALL_S
# seconds (default 120): the server refused them, say, and the service is waiting to try again.
drop_and_wait() { # folder, Incoming, Backup, name prefix
  local shown=0
  /usr/bin/python3 - "$@" "${STALL_S:-120}" <<'PY' || shown=1
import os, sys, time
src, incoming, backup, prefix, stall = sys.argv[1:6]
names = sorted(os.listdir(src))
t0 = time.monotonic()
for n in names:
    os.rename(os.path.join(src, n), os.path.join(incoming, prefix + n))
seen, progress = 0, time.monotonic()
while seen < len(names):
    while seen < len(names) and os.path.lexists(os.path.join(backup, prefix + names[seen])):
        seen, progress = seen + 1, time.monotonic()
    if seen < len(names):
        if time.monotonic() - progress > float(stall):
            sys.exit(f"bench: {len(names) - seen} of {len(names)} items not in {backup} "
                     f"after {stall} s without progress")
        time.sleep(0.01)
print(f"{len(names) / (time.monotonic() - t0):.1f}")
PY
  [ "$shown" = 0 ] || { echo "bench: the service's log ends:" >&2; tail -5 "$svc_log" >&2; return 1; }
}

# FILES new files of 10 KiB for the anchor and curl (sets/NAME/files) and the same bytes for the
# service (stage/NAME, on Incoming's file system); written out before any clock starts.
make_set() { # mode, name
  local base; base=$(base_of "$1")
  /usr/bin/python3 - "$base/sets/$2/files" "$base/stage/$2" "$files" <<'PY'
import os, sys
anchor, stage, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(anchor)
os.makedirs(stage)
for i in range(1, count + 1):
    data = os.urandom(10240)
    for folder in (anchor, stage):
        with open(os.path.join(folder, f"f{i}.pdf"), "wb") as f:
            f.write(data)
PY
  sync
}

# KEPT backups in the Backup of a "kept" mode, kept as a long-lived installation keeps them: the
# service deletes one whenever its expiry comes due, so some always come due while it uploads (a
# daily batch meets the one kept 30 days before, at the same hour). A kept entry's age is when it
# was put there (its ctime), which nothing but the clock sets, so the expiry is scaled instead of
# the ages: the first FILES of them are kept over KEPT_SPREAD_S seconds (default 2, about a
# round's length), the rest at once, and the round's expiry (set by start_service) makes the first
# one come due 2 s after the service starts; the rest of the 30 days are out of reach of a round
# either way. Made anew before each round, after the last round's are gone. Sets kept_since[mode].
declare -A kept_since
keep_backups() { # mode
  local base; base=$(base_of "$1")
  mkdir -p "$base/Backup"
  find "$base/Backup" -maxdepth 1 -name 'kept*' -delete
  kept_since[$1]=$(/usr/bin/python3 - "$base/Backup" "$kept" "$files" "${KEPT_SPREAD_S:-2}" <<'PY'
import os, sys, time
folder, count, due, spread = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
due = min(due, count)
first = time.time()
for i in range(count):
    if i < due:
        time.sleep(max(0.0, first + spread * i / due - time.time()))
    with open(os.path.join(folder, f"kept{i}.pdf"), "wb") as f:
        f.write(b"kept")
print(int(first))
PY
)
}

echo "bench: $files files of 10 KiB; modes $modes; $rounds rounds interleaved"
for mode in $modes; do
  case "$mode" in *journal) [ -n "$journal_mnt" ] || mount_journal ;; esac
  mkdir -p "$(base_of "$mode")"
  start_server "$mode"
done

# Timed rounds. Per mode: items/s and CPU ticks of the service, of the anchor, and of refserver
# while it served each; a space-separated list of one value per round.
declare -A svc_rate anchor_rate curl_rate svc_cpu anchor_cpu ref_cpu_svc ref_cpu_anchor svc_start_cpu
run_service() { # mode, round
  local base ref0 ref1 cpu0 cpu1 rate
  base=$(base_of "$1")
  start_service "$1"
  ref0=$(cpu_ticks "${ref_pid[$1]}"); cpu0=$(cpu_ticks "$svc")
  rate=$(drop_and_wait "$base/stage/r$2" "$base/Incoming" "$base/Backup" "c$1-r$2-")
  settle
  cpu1=$(cpu_ticks "$svc"); ref1=$(cpu_ticks "${ref_pid[$1]}")
  stop_service
  svc_rate[$1]+="$rate "
  svc_cpu[$1]+="$((cpu1 - cpu0)) "
  svc_start_cpu[$1]+="$cpu0 "  # from its start until idle, before the drop
  ref_cpu_svc[$1]+="$((ref1 - ref0)) "
}
run_anchor() { # mode, round
  local base ref0 ref1 out
  base=$(base_of "$1")
  ref0=$(cpu_ticks "${ref_pid[$1]}")
  out=$("$root/bench/same_protocol_client.py" "${site[$1]}" "$base/account.json" "$base/sets/r$2/files" "${1%%[!0-9]*}")
  ref1=$(cpu_ticks "${ref_pid[$1]}")
  anchor_rate[$1]+="${out% *} "
  anchor_cpu[$1]+="$(awk -v s="${out#* }" -v hz="$hz" 'BEGIN { printf "%.0f", s * hz }') "
  ref_cpu_anchor[$1]+="$((ref1 - ref0)) "
}
run_curl() { # mode, round
  local base sid t0 t1
  base=$(base_of "$1")
  sid=$(session "$1")
  t0=$(now)
  (cd "$base/sets/r$2/files" && curl -sf -o /dev/null -T "{$(ls | paste -sd, -)}" "${site[$1]}direct_upload/$sid/")
  t1=$(now)
  curl_rate[$1]+="$(echo "$files / ($t1 - $t0)" | bc -l) "
}

if [ -z "${STRACE:-}" ]; then
  turn=0
  for r in $(seq "$rounds"); do
    for mode in $modes; do
      make_set "$mode" "r$r"
      case "$mode" in *kept) keep_backups "$mode" ;; esac
      if [ $((turn % 2)) = 0 ]; then run_service "$mode" "$r"; run_anchor "$mode" "$r"
      else run_anchor "$mode" "$r"; run_service "$mode" "$r"; fi
      turn=$((turn + 1))
      run_curl "$mode" "$r"
      echo "bench: round $r, $mode: service $(awk '{ print $NF }' <<< "${svc_rate[$mode]}") items/s," \
           "anchor $(awk '{ print $NF }' <<< "${anchor_rate[$mode]}") items/s"
    done
    # Within a round the side that goes first alternates from mode to mode; in the next round
    # each mode starts with the side that went second in this one.
    [ $((turn % 2)) = 1 ] || turn=$((turn + 1))
  done

  echo
  echo "service vs same-protocol anchor: $files items of 10 KiB, medians of $rounds interleaved rounds (spread min-max)"
  # Over a list of one value per round ("v1 v2 ..."): its median, its spread, and the spread of
  # the round-by-round ratios of two such lists.
  med() { tr ' ' '\n' <<< "$1" | grep . | median; }
  rng() { tr ' ' '\n' <<< "$1" | grep . | spread; }
  pair_ratios() {
    paste -d' ' <(tr ' ' '\n' <<< "$1" | grep .) <(tr ' ' '\n' <<< "$2" | grep .) \
      | awk '{ printf "%.2f\n", $1 / $2 }' | spread
  }
  per_item_ms() { awk -v t="$(med "$1")" -v hz="$hz" -v n="${2:-$files}" 'BEGIN { printf "%.2f", t / hz / n * 1000 }'; }
  for mode in $modes; do
    conc=${mode%%[!0-9]*}
    case "$mode" in
      *kept) label="$conc concurrent, $kept backups kept, coming due as it uploads"; goal=0.9 ;;
      *journal) label="$conc concurrent, journaled ext4 in a loop file"; goal=0.8 ;;
      *) label="$conc concurrent"; goal=0.9 ;;
    esac
    s=$(med "${svc_rate[$mode]}"); a=$(med "${anchor_rate[$mode]}"); c=$(med "${curl_rate[$mode]}")
    printf '%s:\n' "$label"
    printf '  service %7.1f items/s (%s), anchor %7.1f items/s (%s), curl keep-alive %7.1f files/s (reference)\n' \
      "$s" "$(rng "${svc_rate[$mode]}")" "$a" "$(rng "${anchor_rate[$mode]}")" "$c"
    printf '  ratio service/anchor %sx (goal >= %sx; round by round %s); service/curl %sx\n' \
      "$(ratio "$s" "$a")" "$goal" "$(pair_ratios "${svc_rate[$mode]}" "${anchor_rate[$mode]}")" "$(ratio "$s" "$c")"
    printf '  CPU (user+sys) per item: service %s ms, anchor %s ms;' "$(per_item_ms "${svc_cpu[$mode]}")" \
      "$(per_item_ms "${anchor_cpu[$mode]}")"
    printf ' refserver %s ms serving the service, %s ms the anchor\n' \
      "$(per_item_ms "${ref_cpu_svc[$mode]}")" "$(per_item_ms "${ref_cpu_anchor[$mode]}")"
    printf '  CPU of the service from its start until idle, before the drop (not timed): %s ms\n' \
      "$(per_item_ms "${svc_start_cpu[$mode]}" 1)"
    # Kept backups against the same count of uploads without them, round by round as they ran.
    if [[ "$mode" == *kept ]] && [ -n "${svc_rate[$conc]:-}" ]; then
      printf '  service with kept backups / service plain (%s): %sx' \
        "$conc" "$(ratio "$s" "$(med "${svc_rate[$conc]}")")"
      printf ' (goal: nothing measurable, 1.0x within the spread; round by round %s)\n' \
        "$(pair_ratios "${svc_rate[$mode]}" "${svc_rate[$conc]}")"
    fi
  done
fi

# The untimed round: system calls per item, the service's from its drop until it is idle again,
# the anchor's less those of a run with nothing to send.
calls_of() { awk '$NF == "total" { print $4 }' "$1"; }
count_service_calls() { # mode
  local base tracer
  base=$(base_of "$1")
  start_service "$1"
  strace -c -w -f -o "$work/strace-service" -p "$(ls "/proc/$svc/task" | paste -sd,)" 2> /dev/null &
  tracer=$!
  bench_track "$tracer"
  sleep 1   # attached to every thread
  drop_and_wait "$base/stage/calls" "$base/Incoming" "$base/Backup" "c$1-calls-" > /dev/null
  settle
  kill -INT "$tracer"
  wait "$tracer" || true
  bench_untrack "$tracer"
  stop_service
}
count_anchor_calls() { # mode
  local base; base=$(base_of "$1")
  mkdir -p "$base/sets/none"
  local anchor=("$root/bench/same_protocol_client.py" "${site[$1]}" "$base/account.json")
  strace -c -f -o "$work/strace-idle" "${anchor[@]}" "$base/sets/none" "${1%%[!0-9]*}" > /dev/null
  strace -c -w -f -o "$work/strace-anchor" "${anchor[@]}" "$base/sets/calls/files" "${1%%[!0-9]*}" > /dev/null
}
top_calls() { # strace file, calls to take away, per call
  awk -v n="$files" '$1 ~ /^[0-9.]+$/ && $NF != "total" { printf "    %-18s %6.2f  %6d us\n", $NF, $4 / n, $3 }' "$1" \
    | sort -k2 -g -r | head -15
}
if [ "$count_calls" != 0 ]; then
  echo
  echo "system calls per item (a round of its own, not timed; strace -f of every thread)"
  for mode in $modes; do
    make_set "$mode" calls
    case "$mode" in *kept) keep_backups "$mode" ;; esac
    count_service_calls "$mode"
    count_anchor_calls "$mode"
    s=$(calls_of "$work/strace-service"); a=$(calls_of "$work/strace-anchor"); i=$(calls_of "$work/strace-idle")
    printf '  %s: service %.1f, anchor %.1f (%d calls less %d of a run with nothing to send)\n' "$mode" \
      "$(echo "$s / $files" | bc -l)" "$(echo "($a - $i) / $files" | bc -l)" "$a" "$i"
    if [ -n "${STRACE:-}" ]; then
      echo "  the service's most frequent per item, with the wall time of one:"; top_calls "$work/strace-service"
      echo "  the anchor's (start-up included):"; top_calls "$work/strace-anchor"
    fi
  done
fi
