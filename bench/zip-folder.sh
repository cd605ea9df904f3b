#!/usr/bin/env bash
# Zipping a folder of 100 files (half compressible text, half random bytes, 4 KiB to 1 MiB) with
# our Compress::Zip (bench/zip_folder) against Info-ZIP `zip` at the same level, in one run:
# rounds alternate between the two, then the median of each and the speed ratio are printed.
#
#   bench/zip-folder.sh      (ZIP_FOLDER=path/to/zip_folder, LEVEL=6, ROUNDS=7, FILES=100, WORK=dir to use)
# Goal: ours >= 0.9x zip's speed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${ZIP_FOLDER:-$root/build/bin/zip_folder}"
level="${LEVEL:-6}"
rounds="${ROUNDS:-7}"
files="${FILES:-100}"
py=/usr/bin/python3
. "$root/bench/lib.sh"
bench_require zip unzip "$py"
[ -x "$tool" ] || { echo "bench: no zip_folder at $tool (build it, or set ZIP_FOLDER)" >&2; exit 1; }

bench_workdir zip-bench
mkdir -p "$work/item"

# The same folder every run: sizes spread evenly on a log scale, text and random bytes alternating.
"$py" - "$work/item" "$files" <<'PY'
import math, os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240611)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(800)]
for i in range(count):
    size = int(math.exp(rng.uniform(math.log(4096), math.log(1 << 20))))
    if i % 2 == 0:
        text = []
        n = 0
        while n < size:
            line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + " %d\n" % rng.randint(0, 99999)
            text.append(line)
            n += len(line)
        data = "".join(text).encode()[:size]
        name = "doc%03d.txt" % i
    else:
        data = rng.randbytes(size)
        name = "scan%03d.bin" % i
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
PY
total=$(du -sb "$work/item" | cut -f1)
echo "bench: $files files, $total bytes, level $level, $rounds rounds"

now() { date +%s%N; }
ours=()
theirs=()
for _ in $(seq "$rounds"); do
  rm -f "$work/ours.zip" "$work/zip.zip"
  t0=$(now); "$tool" "$level" "$work/ours.zip" "$work/item"; t1=$(now)
  ours+=($((t1 - t0)))
  # -j: names without the folder, like ours; -X: no extra attributes, which ours does not store either.
  t0=$(now); (cd "$work/item" && zip -q -X -j "-$level" "$work/zip.zip" ./*); t1=$(now)
  theirs+=($((t1 - t0)))
done
unzip -tqq "$work/ours.zip" >/dev/null || { echo "bench: unzip -t refuses our archive" >&2; exit 1; }
unzip -tqq "$work/zip.zip" >/dev/null
[ "$(unzip -Z1 "$work/ours.zip" | wc -l)" -eq "$files" ] || { echo "bench: our archive lacks entries" >&2; exit 1; }

"$py" - "${ours[*]}" "${theirs[*]}" "$(stat -c %s "$work/ours.zip")" "$(stat -c %s "$work/zip.zip")" <<'PY'
import statistics, sys
ours = [int(x) / 1e9 for x in sys.argv[1].split()]
zip_ = [int(x) / 1e9 for x in sys.argv[2].split()]
o, z = statistics.median(ours), statistics.median(zip_)
print("ours (Compress::Zip): %.3f s median  (%s)" % (o, " ".join("%.3f" % x for x in ours)))
print("Info-ZIP zip:         %.3f s median  (%s)" % (z, " ".join("%.3f" % x for x in zip_)))
print("archive sizes: ours %s bytes, zip %s bytes" % (sys.argv[3], sys.argv[4]))
print("speed ratio ours/zip: %.2fx  (goal >= 0.9x)" % (z / o))
PY
