#!/usr/bin/env bash
# Draws a fingerprint: the energies of the 8 bands over time (in dB, one panel per band,
# the highest band on top) with the onsets the fingerprint is made from marked in red.
# The file is decoded by the decoder program (ffmpeg on PATH), exactly as quorvel-codegen
# decodes it; build/tools/quorvel-bands runs the pipeline's stages and dumps the energy
# matrix of the whitened signal and the onsets; gnuplot draws them.
#
# Usage: scripts/plot-fingerprint.sh [-b BUILD] [-s START] [-t SECONDS] AUDIO OUT.png
#   -b  build tree holding tools/quorvel-bands (default: build/ of this checkout)
#   -s  start of the excerpt in seconds (default 0)
#   -t  length of the excerpt in seconds (default 0: to the end of the file)
# Needs gnuplot (Debian: gnuplot-nox, which scripts/setup.sh installs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
start=0
duration=0
usage() {
    echo "Usage: $0 [-b BUILD] [-s START] [-t SECONDS] AUDIO OUT.png" >&2
    exit 2
}
while getopts b:s:t: option; do
    case $option in
        b) build=$OPTARG ;;
        s) start=$OPTARG ;;
        t) duration=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || usage
audio=$1
picture=$2

tool=$build/tools/quorvel-bands
if [ ! -x "$tool" ]; then
    echo "$0: $tool is missing: build it with scripts/build.sh (or give -b BUILD)" >&2
    exit 1
fi
if ! command -v gnuplot > /dev/null; then
    echo "$0: gnuplot is needed: apt-get install gnuplot-nox (scripts/setup.sh does)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
summary=$("$tool" "$audio" "$start" "$duration" "$work/energy.bin" "$work/onsets.txt")
read -r samples frames onsets codes <<< "$summary"
if [ "$frames" -eq 0 ]; then
    echo "$0: $audio gives $samples samples, too few for one energy frame" >&2
    exit 1
fi

# A text as a gnuplot string: in single quotes, each quote doubled.
gnuplot_string() { printf "'%s'" "${1//\'/\'\'}"; }
cat > "$work/plot.gp" <<'PLOT'
# Row b of the dump is frames floats at 8 + 4 * frames * b (after the two counts); an
# energy frame every 8 samples at 11025 Hz; band b spans b to b + 1 times 11025/16 Hz.
frame_seconds = 8.0 / 11025
band_hz = 11025.0 / 16
tiny = 1e-30
set terminal png size 1000,900 font ",9"
set output picture
set multiplot layout 8,1 title title_text margins 0.09,0.98,0.06,0.95 spacing 0,0.012
set xrange [start:start + frames * frame_seconds]
set ytics 20 font ",7"
set grid xtics
unset key
do for [band = 7:0:-1] {
    data = sprintf("binary skip=%d record=%d format='%%float'", 8 + 4 * frames * band, frames)
    eval "stats energy " . data . " using (10 * log10($1 + tiny)) nooutput"
    top = STATS_max + 5
    bottom = STATS_max - 80
    set yrange [bottom:top]
    set ylabel sprintf("band %d\n%.0f-%.0f Hz\ndB", band, band * band_hz, (band + 1) * band_hz) font ",8"
    if (band == 0) { set xlabel "seconds"; set format x "%g" } else { unset xlabel; set format x "" }
    eval "plot energy " . data . " using (start + $0 * frame_seconds):(10 * log10($1 + tiny)) with lines lc rgb '#1f4e9a' lw 0.6, onsets using ($1 == band ? $3 : NaN):(bottom):(0):(top - bottom) with vectors nohead lc rgb '#d62020' lw 1.2"
}
unset multiplot
PLOT
gnuplot -e "energy = $(gnuplot_string "$work/energy.bin"); onsets = $(gnuplot_string "$work/onsets.txt")" \
        -e "picture = $(gnuplot_string "$picture"); frames = $frames; start = $start" \
        -e "title_text = $(gnuplot_string "$(basename "$audio"): $samples samples, $onsets onsets, $codes codes")" \
        "$work/plot.gp"
echo "$picture: $samples samples, $frames energy frames, $onsets onsets, $codes codes"
