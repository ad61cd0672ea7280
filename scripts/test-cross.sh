#!/usr/bin/env bash
# Cross builds for 64-bit and 32-bit ARM, tested under user-mode emulation (qemu-user):
#   aarch64  build-aarch64: aarch64-linux-gnu (g++-aarch64-linux-gnu, zlib1g-dev:arm64)
#   armhf    build-armhf:   arm-linux-gnueabihf (g++-arm-linux-gnueabihf, zlib1g-dev:armhf)
# For each target: builds the library, the tool and the tests with the toolchain file in
# cmake/toolchains/, runs the tests under qemu, checks that the library holds no fused
# multiply-add and (32-bit ARM) no NEON float arithmetic, and runs the code battery
# (tests/tools/code_battery.cpp) natively (build/) and under qemu: every line, code
# strings and counts included, must be identical.
# Usage: scripts/test-cross.sh [aarch64] [armhf]     (both when none is named)
# The trees are reused between runs; remove them for a build from scratch.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
excerpt=tests/data/example_excerpt.s16le

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(aarch64 armhf)

# The reference output: the battery built for this machine.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$jobs" --target code_battery > /dev/null
build/tests/code_battery "$excerpt" > build/code_battery.txt
echo "code battery, native: $(grep -c '^codes ' build/code_battery.txt) code strings"

status=0
for target in "${targets[@]}"; do
    case $target in
        aarch64)
            triplet=aarch64-linux-gnu
            qemu=qemu-aarch64
            # Fused multiply-adds, scalar and vector.
            forbidden='^(fn?madd|fn?msub|fml[as]) '
            ;;
        armhf)
            triplet=arm-linux-gnueabihf
            qemu=qemu-arm
            # Fused multiply-adds, and NEON float arithmetic (a .f32 operation on d or q
            # registers), which flushes subnormals to zero. VFP's vmla/vmls round the
            # product before adding it and are allowed.
            forbidden='^(vfn?m[as][a-z]*\.|v[a-z]+\.f32 [dq][0-9])'
            ;;
        *)
            echo "unknown target: $target (aarch64 or armhf)" >&2
            exit 2
            ;;
    esac
    tree=build-$target
    echo "== $target ($triplet) in $tree"
    cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triplet.cmake \
        -DQUORVEL_BUILD_BENCHMARKS=OFF > /dev/null
    cmake --build "$tree" -j "$jobs"
    # The file job tests that push whole signals at the size limit through a decoder pipe
    # check the job's handling of its decoder, not arithmetic, and take minutes each under
    # emulation; they run natively and under the sanitizers.
    ctest --test-dir "$tree" --output-on-failure -j "$jobs" \
        -E '^CodegenFileTest\.(StreamedRecordsEqualTheWholeBufferRecords|PipelineFailurePropagates)$' ||
        status=1

    # Instructions of the shipped library, mnemonic and first operand.
    found=$("$triplet-objdump" -d --no-show-raw-insn "$tree/src/libquorvel-jni.so" |
        awk -F'\t' 'NF >= 3 { split($3, op, ","); print $2 " " op[1] }' |
        grep -E "$forbidden" | sort | uniq -c || true)
    if [ -n "$found" ]; then
        echo "$tree/src/libquorvel-jni.so contains instructions that change roundings:" >&2
        echo "$found" >&2
        status=1
    else
        echo "$target: no fused multiply-add or NEON float instruction in the library"
    fi

    "$qemu" -L "/usr/$triplet" "$tree/tests/code_battery" "$excerpt" > "$tree/code_battery.txt"
    if cmp -s build/code_battery.txt "$tree/code_battery.txt"; then
        echo "$target: code battery identical to the native one" \
             "($(grep -c '^codes ' "$tree/code_battery.txt") code strings," \
             "$(wc -c < "$tree/code_battery.txt") bytes)"
    else
        echo "$target: code battery DIFFERS from the native one; first differing lines:" >&2
        diff build/code_battery.txt "$tree/code_battery.txt" | cut -c1-160 | head -20 >&2
        status=1
    fi
done
exit $status
