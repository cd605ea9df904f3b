#!/usr/bin/env bash
# Zipping a folder of ~200 MiB of mixed files (compressible text and random bytes, 4 KiB to
# 16 MiB) with our Compress::Zip against minizip's writer, in one run: rounds alternate between
# the two, each side in a process of its own, then the median times, the peak memory of each and
# the speed ratio are printed; both archives are checked with `unzip -t`.
#
#   bench/zip-vs-minizip.sh   (ZIP_VS_MINIZIP=path/to/zip_vs_minizip, LEVEL=-1, ROUNDS=5, MIB=200, WORK=dir)
# Goal: ours >= 1.0x minizip's speed, with memory that does not grow with the files.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${ZIP_VS_MINIZIP:-$root/build/bin/zip_vs_minizip}"
level="${LEVEL:--1}"
rounds="${ROUNDS:-5}"
mib="${MIB:-200}"
py=/usr/bin/python3
. "$root/bench/lib.sh"
bench_require unzip "$py"
[ -x "$tool" ] || { echo "bench: no zip_vs_minizip at $tool (build it, or set ZIP_VS_MINIZIP)" >&2; exit 1; }

bench_workdir zip-vs-minizip
mkdir -p "$work/item"
# The same folder every run: sizes spread on a log scale, text and random bytes alternating.
"$py" - "$work/item" "$mib" <<'PY'
import math, os, random, sys
folder, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(20261214)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(800)]
lines = [" ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + "\n" for _ in range(20000)]
written, i = 0, 0
while written < total:
    size = min(int(math.exp(rng.uniform(math.log(4096), math.log(16 << 20)))), total - written)
    if i % 2 == 0:
        text, n = [], 0
        while n < size:
            line = rng.choice(lines)
            text.append(line)
            n += len(line)
        data, name = "".join(text).encode()[:size], "doc%04d.txt" % i
    else:
        data, name = rng.randbytes(size), "scan%04d.bin" % i
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    written += size
    i += 1
PY
echo "bench: $(ls "$work/item" | wc -l) files, $(du -sb "$work/item" | cut -f1) bytes, level $level, $rounds rounds"
"$tool" "$level" "$work/item" "$work" "$rounds"
unzip -tqq "$work/ours.zip" >/dev/null || { echo "bench: unzip -t refuses our archive" >&2; exit 1; }
unzip -tqq "$work/minizip.zip" >/dev/null
