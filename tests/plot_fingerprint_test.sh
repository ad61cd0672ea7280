#!/usr/bin/env bash
# Runs scripts/plot-fingerprint.sh on 4 seconds of the bundled example and checks that it
# writes a PNG picture of the expected size and reports the counts of quorvel-bands.
# Usage: tests/plot_fingerprint_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A name with a space and a quote, to check that names reach gnuplot intact.
picture="$work/it's a picture.png"
report=$("$source_dir/scripts/plot-fingerprint.sh" -b "$build_dir" -t 4 \
    "$source_dir/examples/example.mp3" "$picture")
counts=$("$build_dir/tools/quorvel-bands" "$source_dir/examples/example.mp3" 0 4 \
    "$work/energy.bin" "$work/onsets.txt")
read -r samples frames onsets codes <<< "$counts"
[ "$samples" -eq 44100 ] || fail "4 s of the example gave $samples samples"
[ "$onsets" -gt 8 ] || fail "only $onsets onsets"
expected="$picture: $samples samples, $frames energy frames, $onsets onsets, $codes codes"
[ "$report" = "$expected" ] || fail "report '$report', expected '$expected'"

# PNG signature, then the IHDR chunk: width and height as big-endian 32-bit numbers.
[ -f "$picture" ] || fail "no picture written"
signature=$(head -c 8 "$picture" | od -An -tx1 | tr -d ' \n')
[ "$signature" = 89504e470d0a1a0a ] || fail "not a PNG file: $signature"
header=$(head -c 24 "$picture" | tail -c 12 | od -An -tx1 | tr -d ' \n')
[ "$header" = 49484452000003e800000384 ] || fail "not a 1000 x 900 picture: IHDR $header"
size=$(stat -c %s "$picture")
[ "$size" -gt 10000 ] || fail "the picture has only $size bytes"

# Errors: an argument missing, a file that gives no audio.
if "$source_dir/scripts/plot-fingerprint.sh" -b "$build_dir" "$picture" 2> /dev/null; then
    fail "one argument accepted"
fi
if "$source_dir/scripts/plot-fingerprint.sh" -b "$build_dir" "$work/none.mp3" "$work/x.png" \
    2> "$work/err"; then
    fail "a missing file accepted"
fi
grep -q "could not decode" "$work/err" || fail "no message for a missing file: $(cat "$work/err")"
[ ! -e "$work/x.png" ] || fail "a picture of nothing was written"
echo "ok: $report"
