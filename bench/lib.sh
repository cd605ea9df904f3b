# Sourced by the benchmark scripts: tool checks, a work folder that goes at exit together with
# every background process the script tracks, and free loopback ports.
#
#   bench_require TOOL...    exits unless each tool is on PATH (or is an executable path)
#   bench_workdir NAME       sets $work: $WORK if given, else a new folder under /var/tmp; removed
#                            at exit unless KEEP is set
#   bench_track PID          the process is killed and reaped at exit
#   bench_untrack PID        no longer: the script has reaped it itself
#   bench_on_exit COMMAND    runs at exit, after the tracked processes are gone and before the
#                            work folder goes (an unmount, say); also on a failure or Ctrl+C
#   bench_free_port          prints a loopback port that nothing listened on a moment ago

bench_pids=()
bench_exit_commands=()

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
  for p in "${bench_exit_commands[@]}"; do $p || echo "bench: at exit, $p failed" >&2; done
  if [ -n "${work:-}" ] && [ -z "${KEEP:-}" ]; then rm -rf "$work"; fi
}

bench_workdir() {
  work="${WORK:-$(mktemp -d "/var/tmp/$1.XXXXXX")}"
  mkdir -p "$work"
  trap bench_cleanup EXIT
  # An interrupted script exits, so that the cleanup above runs.
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

bench_track() { bench_pids+=("$1"); }
bench_untrack() {
  local p kept=()
  for p in "${bench_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  bench_pids=("${kept[@]}")
}
bench_on_exit() { bench_exit_commands+=("$1"); }

bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
