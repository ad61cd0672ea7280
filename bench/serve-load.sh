#!/usr/bin/env bash
# Load on quorvel serve: CONNECTIONS concurrent clients (wrk; the server closes each
# connection after its answer, and wrk connects again) post one query record each time
# to /query for SECONDS on the loopback, against an index of the first REFS records of
# the corpus's FILE (bench-refs.json, 10 000 references, by default; refs.json holds the
# corpus's 43 tracks); every query of the corpus's queries-*.json in turn. The server is
# pinned to as many cores as it has workers from core FIRST on, the clients to the cores
# after those: by default the last cores of the machine, since other jobs are more often
# pinned to the first ones. Prints the requests per second, per worker core and per CPU
# second of the server, the seconds its threads waited for a CPU (taken by other jobs),
# the latency percentiles, the server's memory, and fails when any request failed (a
# socket error, a timeout of 10 s, or an answer other than 200).
#
# With -a SECONDS, another process (quorvel add) adds 10 more references of the corpus
# every SECONDS while the load runs, which the server takes in as it answers.
#
# Usage: bench/serve-load.sh [-c connections] [-d seconds] [-w workers] [-r FILE]
#                            [-n refs] [-t client threads] [-p FIRST] [-a seconds]
#                            [-q QUORVEL] [CORPUS]
# Defaults: 64 connections, 60 s, 6 workers, bench-refs.json, all its records, 4 client
# threads, no adds, build/src/quorvel, /work/corpus (see doc/identification.md).
set -euo pipefail

connections=64
seconds=60
workers=6
refs_file=bench-refs.json
refs=0
first=
threads=4
add_every=
here="$(cd "$(dirname "$0")" && pwd)"
quorvel="$here/../build/src/quorvel"
while getopts "c:d:w:r:n:t:p:a:q:" option; do
    case $option in
        c) connections=$OPTARG ;;
        d) seconds=$OPTARG ;;
        w) workers=$OPTARG ;;
        r) refs_file=$OPTARG ;;
        n) refs=$OPTARG ;;
        t) threads=$OPTARG ;;
        p) first=$OPTARG ;;
        a) add_every=$OPTARG ;;
        q) quorvel=$OPTARG ;;
        *) sed -n '2,21p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
corpus=${1:-/work/corpus}
cores=$(nproc)
first=${first:-$((cores - workers - threads))}
if [ "$first" -lt 0 ] || [ $((first + workers + threads)) -gt "$cores" ]; then
    echo "serve-load: $workers workers and $threads client threads from core ${first} need more than $cores cores" >&2
    exit 2
fi
server_cores="$first-$((first + workers - 1))"
client_cores="$((first + workers))-$((first + workers + threads - 1))"
command -v wrk >/dev/null || { echo "serve-load: wrk is missing (apt-get install wrk)" >&2; exit 2; }

work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The index, and the queries one record per line.
python3 - "$corpus" "$refs_file" "$refs" "$work" <<'PY'
import glob, json, sys
corpus, refs_file, count, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(corpus + "/" + refs_file) as f:
    records = [r for r in json.load(f) if "code" in r]
count = count or len(records)
refs, more = records[:count], records[count:count + 1000]
with open(work + "/refs.json", "w") as f:
    json.dump(refs, f)
for i in range(0, len(more), 10):
    with open("%s/more-%03d.json" % (work, i // 10), "w") as f:
        json.dump(more[i:i + 10], f)
with open(work + "/queries.txt", "w") as f:
    for path in sorted(glob.glob(corpus + "/queries-*.json")):
        for record in json.load(open(path)):
            if "code" in record:
                f.write(json.dumps(record, separators=(",", ":")) + "\n")
PY
"$quorvel" add --no-duplicate-check "$work/index.qidx" - < "$work/refs.json" > /dev/null
refs=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/refs.json")
echo "references: $refs of $refs_file; queries: $(wc -l < "$work/queries.txt") records; $connections connections, $seconds s; $workers workers on cores $server_cores, wrk on $threads threads on cores $client_cores"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

taskset -c "$server_cores" "$quorvel" serve --port 0 --workers "$workers" \
    "$work/index.qidx" 2> "$work/serve.err" &
server=$!
for _ in $(seq 600); do
    grep -q "listening on" "$work/serve.err" && break
    kill -0 "$server" 2>/dev/null || { cat "$work/serve.err" >&2; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/^quorvel: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.err")
[ -n "$port" ] || { cat "$work/serve.err" >&2; exit 1; }
rss_loaded=$(awk '/^VmRSS/ {print $2}' "/proc/$server/status")
# CPU seconds of the server so far (user + system; fields 14 and 15 of its stat, after
# the command name in parentheses).
cpu_seconds() {
    sed 's/^.*) //' "/proc/$server/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($12 + $13) / hz }'
}
cpu_before=$(cpu_seconds)
# Seconds that the server's threads spent ready to run but waiting for a CPU (the second
# field of each thread's schedstat, in ns): what other jobs on the machine took from it.
run_queue_seconds() {
    cat /proc/"$server"/task/*/schedstat 2>/dev/null | awk '{ s += $2 } END { printf "%.1f", s / 1e9 }'
}
waited_before=$(run_queue_seconds)

adder=
if [ -n "$add_every" ]; then
    (
        for batch in "$work"/more-*.json; do
            sleep "$add_every"
            [ -e "$work/stop" ] && break
            "$quorvel" add --no-duplicate-check "$work/index.qidx" - < "$batch" > /dev/null
        done
    ) &
    adder=$!
fi
QUERIES="$work/queries.txt" taskset -c "$client_cores" \
    wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s \
    -s "$here/serve-load.lua" "http://127.0.0.1:$port" > "$work/wrk.out"
cpu_after=$(cpu_seconds)
waited_after=$(run_queue_seconds)
if [ -n "$adder" ]; then touch "$work/stop"; wait "$adder"; fi
# (After an overload the line may still be full for a moment.)
for _ in 1 2 3 4 5; do
    stats=$(curl -s "http://127.0.0.1:$port/stats" || true)
    case $stats in *'"references"'*) break ;; esac
    sleep 1
done
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$server/status")
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$server/status")
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=

cat "$work/wrk.out"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server: $stats"
echo "server memory: ${rss_loaded} KB after loading, ${rss} KB after the load, peak ${peak} KB; exit status $status"
awk -v workers="$workers" -v cpu_before="$cpu_before" -v cpu_after="$cpu_after" \
    -v waited="$(awk -v a="$waited_after" -v b="$waited_before" 'BEGIN { print a - b }')" '
    /^requests / { requests = $2 }
    /^seconds / { seconds = $2 }
    /^errors / { failed = $3 + $5 + $7 + $9 + $11 }
    END {
        cpu = cpu_after - cpu_before
        rate = requests / seconds
        printf "throughput: %.1f requests/s, %.1f per worker core; server CPU %.1f s (%.0f %% of its cores), %.1f requests per CPU second (%.2f ms each); its threads waited %.1f s for a CPU; failed requests: %d\n", rate, rate / workers, cpu, 100 * cpu / (workers * seconds), requests / cpu, 1000 * cpu / requests, waited, failed
        exit failed > 0
    }' "$work/wrk.out"
[ "$status" -eq 0 ]
