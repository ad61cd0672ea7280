#!/usr/bin/env bash
# Decodes 12 seconds (from 0:09) of the bundled example, examples/example.mp3, into the
# raw fixture of the cross-architecture check: tests/data/example_excerpt.s16le, mono
# 16-bit little-endian PCM at 11025 Hz (264600 bytes). The fixture is kept in the
# repository so that the check does not depend on the decoder's version.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p tests/data
ffmpeg -hide_banner -loglevel error -y -ss 9 -t 12 -i examples/example.mp3 \
    -ac 1 -ar 11025 -f s16le tests/data/example_excerpt.s16le
