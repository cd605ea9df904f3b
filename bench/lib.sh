# Sourced by the benchmark scripts: tool checks, a work folder that goes at exit together with
# every background process the script tracks, and free loopback ports.
#
#   bench_require TOOL...    exits unless each tool is on PATH (or is an executable path)
#   bench_workdir NAME       sets $work: $WORK if given, else a new folder under /var/tmp; removed
#                            at exit unless KEEP is set
#   bench_track PID          the process is killed and reaped at exit
#   bench_free_port          prints a loopback port that nothing listened on a moment ago

bench_pids=()

bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
}

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${work:-}" ] && [ -z "${KEEP:-}" ]; then rm -rf "$work"; fi
}

bench_workdir() {
  work="${WORK:-$(mktemp -d "/var/tmp/$1.XXXXXX")}"
  mkdir -p "$work"
  trap bench_cleanup EXIT
}

bench_track() { bench_pids+=("$1"); }

bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
