#!/usr/bin/env bash
# Sets up, builds from scratch and runs the whole test suite: the normal build, the
# sanitizer builds (scripts/test-sanitizers.sh), the fuzz targets (scripts/fuzz.sh) and the
# ARM cross builds under emulation (scripts/test-cross.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
rm -rf build build-asan build-tsan build-fuzz build-aarch64 build-armhf
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
# The suite again under the sanitizers, then every fuzz target for a few seconds.
scripts/test-sanitizers.sh
scripts/fuzz.sh
# The same codes on 64-bit and 32-bit ARM.
scripts/test-cross.sh
