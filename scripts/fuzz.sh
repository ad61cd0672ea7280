#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from its seed
# corpus in tests/fuzz/corpus/<target>/. Inputs found on the way are kept in
# build-fuzz/fuzz/<target>/ (never in the repository); a failing input is written to
# build-fuzz/fuzz/artifacts/ as <target>-crash-* (or -timeout-, -leak-), and the script
# ends with status 1 after showing the end of the fuzzer's log.
# Usage: scripts/fuzz.sh [-t seconds_per_target] [target...]
#   targets: base64 pcm_stream codegen json_name command_line code_string (all when none is named)
# A failing input is replayed with build-fuzz/tests/fuzz/fuzz_<target> <file>, and
# becomes a regression test when copied to tests/fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=8
if [ "${1:-}" = "-t" ]; then
    seconds=$2
    shift 2
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(base64 pcm_stream codegen json_name command_line code_string)

tree=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_SANITIZE=fuzzer-no-link,address,undefined \
    -DQUORVEL_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$tree" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$tree/fuzz
mkdir -p "$work/tmp" "$work/artifacts"
status=0
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    log=$work/$target.log
    # The command line target makes its decoder directories under TMPDIR.
    if TMPDIR=$PWD/$work/tmp ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$tree/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 \
        -artifact_prefix="$work/artifacts/$target-" "$work/$target" "tests/fuzz/corpus/$target" \
        > "$log" 2>&1; then
        echo "fuzz_$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1), no failure"
    else
        status=1
        echo "fuzz_$target: FAILED; the end of $log:" >&2
        # The stream target's read errors are expected and say nothing.
        grep -v '^ProcessFilePointer error' "$log" | tail -n 60 >&2
    fi
done
exit $status
