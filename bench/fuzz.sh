#!/usr/bin/env bash
# Fuzzes the service's request reader and the client's response reader with libFuzzer for
# SECONDS each (default 60): clang, address + undefined sanitizers, starting from the seed corpus
# in tests/fuzz/corpus. New inputs are kept in $CVZ_FUZZ_BUILD_DIR/corpus (default build-fuzz/),
# crash reproducers in build-fuzz/crashes; copy a reproducer into the seed corpus once it is fixed,
# so the test suite replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
bench_require clang clang++
secs=${1:-60}
build=${CVZ_FUZZ_BUILD_DIR:-$root/build-fuzz}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Boost.Asio looks for clang's coroutines in <experimental/coroutine>, which libstdc++ does not
# have; clang with libstdc++ has the standard <coroutine>, so tell Asio it may use co_await.
coroutines="-DBOOST_ASIO_HAS_CO_AWAIT=1"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVZ_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize $coroutines" -DCMAKE_C_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$build" -j2 --target fuzz_stub_request fuzz_proxy_response >/dev/null

# The programs log as the service would: into a product folder of their own.
export CORVANE_PROGRAMDATA="$build/product"
status=0
for target in stub_request proxy_response; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  log="$build/fuzz_$target.log"
  # A drop of a few MiB is the largest input worth trying; memory stays bounded by the reader.
  "$build/bin/fuzz_$target" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1 || status=1
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  found=$(find "$crashes" -type f | wc -l)
  echo "fuzz_$target: $execs executions in ${secs}s, $cov, corpus $(ls "$corpus" | wc -l) inputs, $found crash reproducers ($log)"
done
exit $status
