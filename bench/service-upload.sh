#!/usr/bin/env bash
# The service end to end against refserver on loopback, both sides in one run:
#   1. one 1 GiB file dropped into Incoming until verified at the server (and in Backup), against
#      `curl -T` of the same file to the same refserver; goal >= 0.9x; the service's peak RSS
#      (goal < 64 MiB);
#   2. 1,000 files of 10 KiB dropped at once (2 upload threads), items per second, against curl
#      uploading the same 1,000 files over one kept-alive connection; goal >= 0.5x.
#
#   bench/service-upload.sh     (BIN=build/bin, SIZE_MB=1024, FILES=1000, ROUNDS=3, WORK=dir)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN:-$root/build/bin}"
size_mb="${SIZE_MB:-1024}"
files="${FILES:-1000}"
rounds="${ROUNDS:-3}"
for tool in curl openssl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
work="${WORK:-$(mktemp -d /var/tmp/cvz-service-bench.XXXXXX)}"
mkdir -p "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }

# The server, with an account, and a service configured for it.
"$bin/refserver" --data "$work/server" --init-account > "$work/account.json"
"$bin/refserver" --data "$work/server" --listen 127.0.0.1:0 --port-file "$work/port" > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
site="http://127.0.0.1:$(cat "$work/port")/"
export CORVANE_PROGRAMDATA="$work/programdata"
mkdir -p "$CORVANE_PROGRAMDATA/Corvane" "$work/stage"
/usr/bin/python3 - "$work" "$site" <<'PY'
import json, os, sys
work, site = sys.argv[1:3]
cfg = json.load(open(os.path.join(work, "account.json")))
cfg.update({"SrvURL": site, "SrvURL2": site, "ReceiveFolder": work + "/Incoming", "SpoolFolder": work + "/Outgoing",
            "BackupFolder": work + "/Backup", "BackupExpireSecs": 4294967295})
json.dump(cfg, open(os.path.join(os.environ["CORVANE_PROGRAMDATA"], "Corvane", "CVZuziSvcConfig.json"), "w"))
PY
"$bin/CVZuziSvc" -test > /dev/null &
svc=$!
pids+=($svc)
for _ in $(seq 100); do grep -qs "Svc running" "$CORVANE_PROGRAMDATA/Corvane/log/CVZuziSvc.log" && break; sleep 0.05; done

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

echo "bench: $files files of 10 KiB"
svc_many=(); curl_many=()
for r in $(seq "$rounds"); do
  mkdir -p "$work/curl$r" "$work/stage/many$r"
  for i in $(seq "$files"); do head -c 10240 /dev/urandom > "$work/curl$r/f$i.pdf"; done
  cp "$work/curl$r"/* "$work/stage/many$r/"
  sid=$(session)
  t0=$(now); (cd "$work/curl$r" && curl -sf -o /dev/null -T "{$(ls | paste -sd, -)}" "${site}direct_upload/$sid/"); t1=$(now)
  curl_many+=("$(echo "$files / ($t1 - $t0)" | bc -l)")
  t0=$(now)
  for f in "$work/stage/many$r"/*; do mv "$f" "$work/Incoming/r$r-${f##*/}"; done
  wait_backup "^r$r-" "$files"; t1=$(now)
  svc_many+=("$(echo "$files / ($t1 - $t0)" | bc -l)")
done
c=$(printf '%s\n' "${curl_many[@]}" | median); s=$(printf '%s\n' "${svc_many[@]}" | median)
printf 'curl keep-alive  %7.1f files/s\n' "$c"
printf 'service          %7.1f items/s (each its own session, verified)\n' "$s"
printf 'ratio service/curl: %.2fx (goal >= 0.5x)\n' "$(echo "$s / $c" | bc -l)"
