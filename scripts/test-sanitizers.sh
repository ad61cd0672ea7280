#!/usr/bin/env bash
# Runs the tests under the sanitizers, each set in its own build tree (built with gcc):
#   asan  build-asan: the whole suite, C++ and Java, with AddressSanitizer, LeakSanitizer
#         and UndefinedBehaviorSanitizer (float-to-integer overflow included); every
#         finding stops its test.
#   tsan  build-tsan: the concurrent tests only, with ThreadSanitizer: the batch driver
#         tests, the batch load test, the concurrent file jobs, the index under readers
#         and a writer, the quorvel program, the C interface of the index shared by
#         threads, streams of the C interface on threads, the catalogue and its
#         followers (and a query server that follows it), and the Java threads scenarios
#         (Java threads calling genCode, or each feeding its own CodegenStream).
# Usage: scripts/test-sanitizers.sh [asan] [tsan]     (both when none is named)
# The trees are reused between runs; remove them for a build from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan)

java=$(readlink -f "$(command -v java)")
java_home=$(dirname "$(dirname "$java")")
libstdcxx=$(readlink -f "$(g++ -print-file-name=libstdc++.so.6)")

# A java launcher for the Java tests of a sanitizer tree. The JVM is not built with the
# sanitizer, so its runtime has to be loaded first, together with the C++ library whose
# exception entry points the runtime intercepts; the library then loads into a process
# that already has both. The JVM's own signal handling (it uses SIGSEGV on purpose)
# must stay its own.
write_java_wrapper() {  # tree runtime options
    local wrapper=$1/java-sanitized
    mkdir -p "$1"
    {
        echo '#!/bin/sh'
        echo "# Made by scripts/test-sanitizers.sh: runs $java with $(basename "$2") loaded."
        echo "export LD_PRELOAD=\"$2 $libstdcxx\""
        echo "$3"
        echo "exec \"$java\" \"\$@\""
    } > "$wrapper"
    chmod +x "$wrapper"
    echo "$root/$wrapper"
}

run_asan() {
    local tree=build-asan
    local runtime
    runtime=$(readlink -f "$(gcc -print-file-name=libasan.so)")
    # The leak scenarios of the Java tests measure the resident size, which ASan's
    # quarantine of freed blocks would inflate on purpose; those scenarios run without it
    # (leaks of the native code are LeakSanitizer's job in the C++ tests).
    local java_options='options="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:detect_leaks=0"
case " $* " in *" no-leak "*|*" stream-no-leak "*) options="$options:quarantine_size_mb=0:thread_local_quarantine_size_kb=0" ;; esac
export ASAN_OPTIONS="$options"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"'
    local wrapper
    wrapper=$(write_java_wrapper "$tree" "$runtime" "$java_options")
    CC=gcc CXX=g++ cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVEL_SANITIZE=address,undefined,float-cast-overflow \
        -DQUORVEL_BUILD_BENCHMARKS=OFF -DJava_JAVA_EXECUTABLE="$wrapper" > /dev/null
    cmake --build "$tree" -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$tree" --output-on-failure -j "$jobs"
}

run_tsan() {
    local tree=build-tsan
    local runtime
    runtime=$(readlink -f "$(gcc -print-file-name=libtsan.so)")
    # The JVM's own libraries are not instrumented, so ThreadSanitizer cannot see their
    # synchronisation and reports their internal accesses; the accesses made inside the
    # JDK's libraries are left out of the analysis (called_from_lib). The native library
    # under test is instrumented and fully checked.
    local suppressions=$root/$tree/jdk-libraries.supp
    mkdir -p "$tree"
    find "$java_home/lib" -name '*.so' -printf 'called_from_lib:%f\n' | sort -u > "$suppressions"
    local java_options="export TSAN_OPTIONS=\"halt_on_error=1 second_deadlock_stack=1 suppressions=$suppressions\""
    local wrapper
    wrapper=$(write_java_wrapper "$tree" "$runtime" "$java_options")
    CC=gcc CXX=g++ cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVEL_SANITIZE=thread -DQUORVEL_BUILD_BENCHMARKS=OFF \
        -DJava_JAVA_EXECUTABLE="$wrapper" > /dev/null
    local tests=(worker_pool_test batch_driver_test load_batch_test load_threads_test index_store_test
        quorvel_cli_test capi_match_test capi_stream_test catalogue_test catalogue_serve_test)
    cmake --build "$tree" -j "$jobs" --target quorvel-codegen "${tests[@]}" quorvel_java_tests
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
    local test
    for test in "${tests[@]}"; do
        echo "== ThreadSanitizer: $test"
        "$tree/tests/$test" --gtest_brief=1
    done
    echo "== ThreadSanitizer: Java threads scenarios"
    ctest --test-dir "$tree" --output-on-failure -R '^java_gencode_(stream-)?threads$'
}

for stage in "${stages[@]}"; do
    case $stage in
        asan) run_asan ;;
        tsan) run_tsan ;;
        *) echo "unknown stage $stage (asan or tsan)" >&2; exit 2 ;;
    esac
done
