#!/usr/bin/env bash
# SHA-1 of a 1 GiB file: our sha1 (addFileData, through the sha1file tool) against
# `openssl dgst -sha1`, best of three runs each with the file in the page cache; prints the ratio.
# Usage: bench/sha1-file.sh [build folder]   (SHA1_FILE_MIB changes the file size)
set -euo pipefail

build=${1:-"$(dirname "$0")/../build"}
tool="$build/bin/sha1file"
[ -x "$tool" ] || { echo "sha1-file.sh: $tool is missing; build the sha1file target" >&2; exit 1; }
mib=${SHA1_FILE_MIB:-1024}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/data.bin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null

# Best wall time in nanoseconds of three runs; the last run's output stays in $dir/out.
best_ns() {
    local best=0 start end
    for _ in 1 2 3; do
        start=$(date +%s%N)
        "$@" > "$dir/out"
        end=$(date +%s%N)
        if [ "$best" -eq 0 ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
    done
    echo "$best"
}

ours=$(best_ns "$tool" "$file")
ours_digest=$(cut -d' ' -f1 < "$dir/out")
theirs=$(best_ns openssl dgst -sha1 "$file")
theirs_digest=$(awk '{print $NF}' < "$dir/out")
if [ "$ours_digest" != "$theirs_digest" ]; then
    echo "sha1-file.sh: digests differ: ours $ours_digest, openssl $theirs_digest" >&2
    exit 1
fi
awk -v mib="$mib" -v ours="$ours" -v theirs="$theirs" 'BEGIN {
    printf "SHA-1 of a %d MiB file: sha1file %.3f s (%.0f MiB/s), openssl dgst -sha1 %.3f s (%.0f MiB/s)\n",
        mib, ours / 1e9, mib / (ours / 1e9), theirs / 1e9, mib / (theirs / 1e9)
    printf "Speed relative to openssl (its time / ours): %.2fx\n", theirs / ours
}'
