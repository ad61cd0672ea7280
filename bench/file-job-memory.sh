#!/bin/sh
# Peak resident memory and time of file jobs on long files, against the bare decoder
# and a peer fingerprinter. Rerun with:
#   bench/file-job-memory.sh [BUILD_DIR [FILE_DIR]]
# BUILD_DIR defaults to build (a Release build with the in-process decoder), FILE_DIR to
# /tmp/quorvel-bench, filled by bench/make-long-files.sh when files are missing. Needs
# /usr/bin/time (package time), taskset (util-linux), python3, and fpcalc (Debian package
# libchromaprint-tools, another fingerprinter, used only as a peer for time and memory).
#
# Memory: /usr/bin/time -v ("Maximum resident set size"; for a program that runs a
# decoder that is the larger of the program and its largest decoder process), the job's
# own peak and its decoder's from getrusage (build/bench/file_job_peak_external for the
# external decoder, file_job_peak --in-process), and for a batch
# the sum over the whole process tree, sampled every 20 ms. Times: the median of RUNS runs
# on two cores (taskset -c 0,1), one program after the other in turn.
set -eu
build=${1:-build}
dir=${2:-/tmp/quorvel-bench}
runs=${RUNS:-5}
here=$(cd "$(dirname "$0")" && pwd)
codegen=$build/src/quorvel-codegen
peak=$build/bench/file_job_peak
peak_external=$build/bench/file_job_peak_external
for tool in "$codegen" "$peak" "$peak_external"; do
    [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
command -v fpcalc >/dev/null || { echo "fpcalc missing (libchromaprint-tools)" >&2; exit 1; }
"$here/make-long-files.sh" "$dir" >/dev/null

# Peak resident kB of a command, as /usr/bin/time -v reports it.
max_rss() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
# Peak of the sum of VmRSS over a command and all its descendants, in kB.
tree_rss() {
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        stdin=subprocess.DEVNULL)
def tree_kb(root):
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    members, grown = {root}, True
    while grown:
        more = {p for p, q in parents.items() if q in members} - members
        grown = bool(more)
        members |= more
    total = 0
    for pid in members:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total
best = 0
while proc.poll() is None:
    best = max(best, tree_kb(proc.pid))
    time.sleep(0.02)
print(best)
PY
}
# Median of the numbers on standard input.
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Smallest of the numbers on standard input.
fastest() { sort -n | head -n 1; }
# Wall seconds of one run of a command on two cores.
seconds_on_two_cores() {
    start=$(date +%s.%N)
    taskset -c 0,1 "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
field() { echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

echo "== Peak resident memory of one file job (kB)"
printf '%-18s %11s %9s %11s %9s %10s %11s %9s %9s\n' file bare_ffmpeg ext_self ext_decoder \
    ext_total codegen_tv inproc_self inproc_tv fpcalc_tv
for minutes in 1 100; do
    for format in mp3 ogg; do
        f=$dir/signal-${minutes}min.$format
        ext=$("$peak_external" "$f")
        inp=$("$peak" --in-process "$f")
        self=$(field self_peak_kb "$ext")
        decoder=$(field decoder_peak_kb "$ext")
        printf '%-18s %11s %9s %11s %9s %10s %11s %9s %9s\n' "$(basename "$f")" \
            "$(max_rss sh -c "ffmpeg -nostdin -i '$f' -ac 1 -ar 11025 -f s16le - 2>/dev/null")" \
            "$self" "$decoder" "$((self + decoder))" \
            "$(max_rss "$codegen" "$f")" "$(field self_peak_kb "$inp")" \
            "$(max_rss "$codegen" --in-process "$f")" \
            "$(max_rss sh -c "fpcalc -length 0 -raw '$f' || true")"
    done
done
echo "(ext_self, inproc_self: the job's own process, getrusage; ext_decoder: its ffmpeg;"
echo " ext_total: the two together;"
echo " codegen_tv, inproc_tv: quorvel-codegen on the file under /usr/bin/time -v, external"
echo " and --in-process; fpcalc_tv: fpcalc -length 0 on the whole file)"

echo "== Batch of eight 100-minute files (four MP3, four Ogg), 8 workers"
list=$dir/batch-list.txt
: > "$list"
for i in 1 2 3 4; do
    echo "$dir/signal-100min.mp3" >> "$list"
    echo "$dir/signal-100min.ogg" >> "$list"
done
echo "external decoder: peak of the process tree $(tree_rss sh -c "'$codegen' -s < '$list'") kB"
echo "in-process decoder: peak of the process tree $(tree_rss sh -c "'$codegen' --in-process -s < '$list'") kB"

echo "== Time on two cores (taskset -c 0,1), seconds: median of $runs runs (fastest run)"
printf '%-18s %16s %16s %12s %16s %16s\n' file bare_ffmpeg external ratio in_process fpcalc
for format in mp3 ogg; do
    f=$dir/signal-30min.$format
    bare=""; ext=""; inp=""; fp=""
    i=0
    while [ $i -lt "$runs" ]; do
        bare="$bare $(seconds_on_two_cores sh -c "ffmpeg -nostdin -i '$f' -ac 1 -ar 11025 -f s16le - 2>/dev/null >/dev/null")"
        ext="$ext $(seconds_on_two_cores "$peak_external" "$f")"
        inp="$inp $(seconds_on_two_cores "$peak" --in-process "$f")"
        fp="$fp $(seconds_on_two_cores fpcalc -length 0 -raw "$f")"
        i=$((i + 1))
    done
    b=$(echo $bare | tr ' ' '\n' | median)
    e=$(echo $ext | tr ' ' '\n' | median)
    bmin=$(echo $bare | tr ' ' '\n' | fastest)
    emin=$(echo $ext | tr ' ' '\n' | fastest)
    printf '%-18s %7.3f (%6.3f) %7.3f (%6.3f) %5.3f (%4.3f) %7.3f (%6.3f) %7.3f (%6.3f)\n' \
        "$(basename "$f")" "$b" "$bmin" "$e" "$emin" "$(echo "$e / $b" | bc -l)" \
        "$(echo "$emin / $bmin" | bc -l)" "$(echo $inp | tr ' ' '\n' | median)" \
        "$(echo $inp | tr ' ' '\n' | fastest)" "$(echo $fp | tr ' ' '\n' | median)" \
        "$(echo $fp | tr ' ' '\n' | fastest)"
done
echo "(external, in_process: one file job, file_job_peak_external and file_job_peak"
echo " --in-process, process start included; fpcalc -length 0 -raw)"
