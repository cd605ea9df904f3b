#!/usr/bin/env bash
# Upload throughput of refserver against nginx's WebDAV PUT (Debian nginx-light), on loopback,
# same disk, same run, like with like: refserver hashes every byte it stores as it stores it, so
# its side is `curl -T` of one 1 GiB file followed by the "session_state" call that answers the
# stored file's SHA-1, and nginx's side is `curl -T` followed by `sha1sum` of the file it stored.
# Both digests must match the file's. A few rounds alternating who goes first, then the median of
# each, the spread (min-max), the ratio, refserver's peak RSS, and 8 concurrent uploads to it.
#
#   bench/refserver-upload.sh            (REFSERVER=path/to/refserver, SIZE_MB=1024, ROUNDS=5,
#                                         CONCURRENT=8, CONCURRENT_MB=256, WORK=dir to use)
# Goal: refserver >= 1.0x nginx, peak RSS < 64 MiB, the 8 uploads in flight together.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
refserver="${REFSERVER:-$root/build/bin/refserver}"
size_mb="${SIZE_MB:-1024}"
rounds="${ROUNDS:-5}"
concurrent="${CONCURRENT:-8}"
concurrent_mb="${CONCURRENT_MB:-256}"
. "$root/bench/lib.sh"
bench_require curl openssl nginx python3 sha1sum
[ -x "$refserver" ] || { echo "bench: no refserver at $refserver (build it, or set REFSERVER)" >&2; exit 1; }

bench_workdir refserver-bench
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; return 1; }

echo "bench: making a ${size_mb} MiB file in $work"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/big.bin"
bytes=$(stat -c %s "$work/big.bin")
want_sha1=$(sha1sum "$work/big.bin" | cut -d' ' -f1)

# nginx: WebDAV PUT into its own root on the same disk.
nport=$(bench_free_port)
mkdir -p "$work/nginx-root" "$work/nginx-tmp"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx-root;
    location / { dav_methods PUT DELETE; create_full_put_path on; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" &
bench_track $!
wait_port "$nport" || { echo "bench: nginx did not start" >&2; cat "$work/nginx-error.log" >&2; exit 1; }

# refserver: an account, a session, then PUTs into it.
"$refserver" --data "$work/ref" --init-account --account-id bench --node-id 1001 --key-id 2002 >/dev/null
"$refserver" --data "$work/ref" --listen 127.0.0.1:0 --port-file "$work/ref.port" >/dev/null 2>"$work/ref.err" &
ref_pid=$!
bench_track "$ref_pid"
for _ in $(seq 100); do [ -s "$work/ref.port" ] && break; sleep 0.05; done
rport=$(cat "$work/ref.port")
printf '{"time": %s, "account": "bench", "node": "1001"}' "$(date +%s)" > "$work/token.json"
token=$(openssl pkeyutl -encrypt -pubin -inkey "$work/ref/accounts/bench/public.pem" \
          -pkeyopt rsa_padding_mode:pkcs1 -in "$work/token.json" | base64 -w0)
session=$(curl -s -H 'Content-Type: application/json' \
  -d "{\"json_rpc\":\"2.0\",\"id\":1,\"method\":\"get_session\",\"params\":{\"key_id\":\"2002\",\"token\":\"$token\"}}" \
  "http://127.0.0.1:$rport/publicinterface/jsonrpc" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["session_id"])')
ref_files="$work/ref/sessions/$session/files"

# One upload and the SHA-1 of what was stored, timed together: prints the seconds it took; fails
# unless the server took every byte and the digest is the file's.
now() { date +%s.%N; }
check_stored() { # what, stored file, its SHA-1 as the server side gave it
  [ "$(stat -c %s "$2")" = "$bytes" ] || { echo "bench: $1 stored $(stat -c %s "$2") bytes" >&2; exit 1; }
  [ "$3" = "$want_sha1" ] || { echo "bench: $1 gave SHA-1 '$3', the file's is $want_sha1" >&2; exit 1; }
  rm -f "$2"
}
upload_nginx() { # round
  local stored="$work/nginx-root/up-$1.bin" t0 t1 digest
  t0=$(now)
  curl -sS -f -T "$work/big.bin" -o /dev/null "http://127.0.0.1:$nport/up-$1.bin"
  digest=$(sha1sum "$stored")
  t1=$(now)
  check_stored nginx "$stored" "${digest%% *}"
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}
upload_ref() { # round
  local name="up-$1.bin" t0 t1 reply digest
  t0=$(now)
  curl -sS -f -T "$work/big.bin" -o /dev/null "http://127.0.0.1:$rport/direct_upload/$session/$name"
  reply=$(curl -sS -f -H 'Content-Type: application/json' \
    -d "{\"json_rpc\":\"2.0\",\"id\":2,\"method\":\"session_state\",\"params\":{\"id\":\"$session\"}}" \
    "http://127.0.0.1:$rport/publicinterface/jsonrpc")
  t1=$(now)
  digest=$(printf '%s' "$reply" | python3 -c 'import json, sys
print(next((f["sha1"] for f in json.load(sys.stdin)["result"]["files"] if f["name"] == sys.argv[1]), ""))' "$name")
  check_stored refserver "$ref_files/$name" "$digest"
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

nginx_times=(); ref_times=()
run_nginx() { sync; nginx_times+=("$(upload_nginx "$1")"); }
run_ref() { sync; ref_times+=("$(upload_ref "$1")"); }
for r in $(seq "$rounds"); do
  # Alternate who goes first, so neither always meets the other's leftovers (write-back, caches).
  if [ $((r % 2)) = 1 ]; then run_nginx "$r"; run_ref "$r"; else run_ref "$r"; run_nginx "$r"; fi
  echo "bench: round $r: nginx ${nginx_times[-1]} s, refserver ${ref_times[-1]} s"
done
single_rss=$(awk '/VmHWM/ {print $2}' "/proc/$ref_pid/status")

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
nt=$(median "${nginx_times[@]}"); rt=$(median "${ref_times[@]}")
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s s", lo, hi}'; }
mibs() { awk -v b="$bytes" -v t="$1" 'BEGIN {printf "%.0f", b / 1048576 / t}'; }

# Concurrent uploads to refserver: each curl notes when it started and ended.
head -c "$((concurrent_mb * 1024 * 1024))" "$work/big.bin" > "$work/part.bin"
sync
start_all=$(date +%s.%N)
for i in $(seq "$concurrent"); do
  ( s=$(date +%s.%N)
    curl -sS -f -T "$work/part.bin" -o /dev/null "http://127.0.0.1:$rport/direct_upload/$session/c-$i.bin"
    echo "$s $(date +%s.%N)" > "$work/c-$i.times" ) &
done
wait_ok=0
for j in $(jobs -p); do
  case " ${bench_pids[*]} " in *" $j "*) continue ;; esac
  wait "$j" || wait_ok=1
done
end_all=$(date +%s.%N)
[ "$wait_ok" = 0 ] || { echo "bench: a concurrent upload failed" >&2; exit 1; }
for i in $(seq "$concurrent"); do
  [ "$(stat -c %s "$ref_files/c-$i.bin")" = "$((concurrent_mb * 1024 * 1024))" ] || { echo "bench: c-$i.bin incomplete" >&2; exit 1; }
done
latest_start=$(cat "$work"/c-*.times | awk '{print $1}' | sort -g | tail -1)
earliest_end=$(cat "$work"/c-*.times | awk '{print $2}' | sort -g | head -1)
overlap=$(awk -v s="$latest_start" -v e="$earliest_end" 'BEGIN {print (s < e) ? "yes" : "no"}')
conc_rate=$(awk -v n="$concurrent" -v m="$concurrent_mb" -v a="$start_all" -v b="$end_all" 'BEGIN {printf "%.0f", n * m / (b - a)}')
peak_rss=$(awk '/VmHWM/ {print $2}' "/proc/$ref_pid/status")

echo
echo "refserver upload bench: curl -T of ${size_mb} MiB on loopback and the stored file's SHA-1, median of $rounds"
echo "  nginx WebDAV PUT + sha1sum        : $(mibs "$nt") MiB/s ($nt s; spread $(spread "${nginx_times[@]}"))"
echo "  refserver PUT + session_state     : $(mibs "$rt") MiB/s ($rt s; spread $(spread "${ref_times[@]}"))"
echo "  ratio                             : $(awk -v a="$nt" -v b="$rt" 'BEGIN {printf "%.2f", a / b}')x nginx (goal >= 1.0)"
echo "  refserver peak RSS after single uploads: $((single_rss / 1024)) MiB; after concurrent: $((peak_rss / 1024)) MiB (goal < 64)"
echo "  $concurrent concurrent uploads of ${concurrent_mb} MiB: $conc_rate MiB/s together, all in flight at once: $overlap"
