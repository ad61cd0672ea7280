#!/usr/bin/env bash
# Speed of quorvel-codegen on a folder of audio files, against the bare decoder and
# against Chromaprint's fpcalc (a different fingerprinting system, used here only as a
# speed peer). Every variant runs in the same session, interleaved round by round:
#
#   decoder      ffmpeg -i F -ac 1 -ar 11025 -f s16le - > /dev/null, one file after another
#   decoder x8   the same, 8 files at a time
#   decoder|cat  the decoder writing into a pipe that cat empties: what any reader of the
#                decoder's output pays at least (shown for reference)
#   quorvel      quorvel-codegen F, one file after another
#   quorvel -s   quorvel-codegen -s over the whole list (its own worker threads)
#   in-proc      quorvel-codegen --in-process F, one file after another
#   in-proc -s   quorvel-codegen --in-process -s over the whole list
#   fpcalc       fpcalc -length 0 F, one file after another
#   fpcalc x8    the same, 8 files at a time
#
# Usage: bench/compare.sh [-r rounds] [-t quorvel-codegen] FOLDER
# Prints, per variant, the best total wall time over the rounds, the wall time per file,
# the audio seconds processed per wall second, and the time against the decoder, against
# fpcalc and against quorvel-codegen with its external decoder, each run the same way
# (one at a time, or 8 at a time / as one batch for the parallel variants). A folder of
# 30 s clips gives the time of a clip job; a folder of whole tracks, the batch rate.
# The in-process variants are left out when the tool has no in-process decoder.
set -euo pipefail

rounds=3
tool="$(cd "$(dirname "$0")/.." && pwd)/build/src/quorvel-codegen"
while getopts "r:t:" option; do
    case $option in
        r) rounds=$OPTARG ;;
        t) tool=$OPTARG ;;
        *) echo "Usage: $0 [-r rounds] [-t quorvel-codegen] FOLDER" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "Usage: $0 [-r rounds] [-t quorvel-codegen] FOLDER" >&2
    exit 2
fi
for program in ffmpeg fpcalc "$tool"; do
    command -v "$program" > /dev/null || { echo "$0: $program not found" >&2; exit 1; }
done

files=()
while IFS= read -r -d '' file; do files+=("$file"); done \
    < <(find "$1" -maxdepth 1 -type f ! -name '.*' -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "$0: no files in $1" >&2; exit 1; }

decode() { ffmpeg -nostdin -i "$1" -ac 1 -ar 11025 -f s16le - 2> /dev/null; }
export -f decode

# Audio length of every file from its decoded sample count; this also brings the files
# into the page cache, so that every timed variant reads them from memory.
audio_seconds=0
usable=()
for file in "${files[@]}"; do
    bytes=$(decode "$file" | wc -c)
    if [ "$bytes" -gt 0 ]; then
        usable+=("$file")
        audio_seconds=$(awk -v a="$audio_seconds" -v b="$bytes" 'BEGIN { printf "%.3f", a + b / 22050 }')
    fi
done
files=("${usable[@]}")
[ ${#files[@]} -gt 0 ] || { echo "$0: the decoder read none of the files" >&2; exit 1; }

# Exit statuses are not checked here: fpcalc reports a harmless decoder warning at the
# end of many files with status 3 after printing its fingerprint.
run_decoder() { for f in "${files[@]}"; do decode "$f" > /dev/null || true; done; }
run_decoder_x8() {
    # shellcheck disable=SC2016  # $1 belongs to the inner shell
    printf '%s\0' "${files[@]}" | xargs -0 -P 8 -n 1 bash -c 'decode "$1" > /dev/null' _ || true
}
run_decoder_pipe() { for f in "${files[@]}"; do decode "$f" | cat > /dev/null || true; done; }
run_quorvel() { for f in "${files[@]}"; do "$tool" "$f" < /dev/null > /dev/null || true; done; }
run_quorvel_batch() { printf '%s\n' "${files[@]}" | "$tool" -s > /dev/null || true; }
run_in_process() {
    for f in "${files[@]}"; do "$tool" --in-process "$f" < /dev/null > /dev/null || true; done
}
run_in_process_batch() { printf '%s\n' "${files[@]}" | "$tool" --in-process -s > /dev/null || true; }
run_fpcalc() {
    for f in "${files[@]}"; do fpcalc -length 0 "$f" < /dev/null > /dev/null 2>&1 || true; done
}
run_fpcalc_x8() {
    printf '%s\0' "${files[@]}" | xargs -0 -P 8 -n 1 fpcalc -length 0 > /dev/null 2>&1 || true
}

names=(decoder "decoder x8" quorvel "quorvel -s" fpcalc "fpcalc x8" "decoder|cat")
functions=(run_decoder run_decoder_x8 run_quorvel run_quorvel_batch run_fpcalc run_fpcalc_x8
    run_decoder_pipe)
# For every variant, the variants it is compared with: the decoder, fpcalc and quorvel
# run the same way.
decoder_of=(0 1 0 1 0 1 0)
fpcalc_of=(4 5 4 5 4 5 4)
quorvel_of=(2 3 2 3 2 3 2)
if ! "$tool" --in-process /nonexistent 2>&1 < /dev/null | grep -q 'no in-process decoder'; then
    names+=("in-proc" "in-proc -s")
    functions+=(run_in_process run_in_process_batch)
    decoder_of+=(0 1); fpcalc_of+=(4 5); quorvel_of+=(2 3)
fi
count=${#names[@]}
best=()
for ((v = 0; v < count; ++v)); do best[v]=; done

for ((round = 0; round < rounds; ++round)); do
    # Each round starts with another variant, so that no variant always runs first.
    for ((step = 0; step < count; ++step)); do
        v=$(((round + step) % count))
        start=$EPOCHREALTIME
        ${functions[v]}
        end=$EPOCHREALTIME
        took=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
        if [ -z "${best[v]}" ] || awk -v a="$took" -v b="${best[v]}" 'BEGIN { exit !(a < b) }'; then
            best[v]=$took
        fi
    done
done

cpu_model=$(LC_ALL=C lscpu | sed -n 's/^Model name: *//p' | head -n 1)
cpus=$(nproc)
printf '%d files, %.1f s of audio (%.1f min); %s, %d online CPUs; best of %d rounds\n\n' \
    "${#files[@]}" "$audio_seconds" "$(awk -v a="$audio_seconds" 'BEGIN { print a / 60 }')" \
    "$cpu_model" "$cpus" "$rounds"
printf '%-12s %10s %10s %16s %11s %11s %11s\n' variant "wall s" "ms / file" \
    "audio s / wall s" "vs decoder" "vs fpcalc" "vs quorvel"
for ((v = 0; v < count; ++v)); do
    awk -v n="${names[v]}" -v t="${best[v]}" -v a="$audio_seconds" -v f="${#files[@]}" \
        -v d="${best[${decoder_of[v]}]}" -v p="${best[${fpcalc_of[v]}]}" \
        -v q="${best[${quorvel_of[v]}]}" \
        'BEGIN { printf "%-12s %10.3f %10.1f %16.0f %10.3fx %10.3fx %10.3fx\n",
                 n, t, 1000 * t / f, a / t, t / d, t / p, t / q }'
done
