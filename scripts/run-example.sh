#!/usr/bin/env bash
# Sets up, builds, and fingerprints the bundled example with the command-line tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >&2
exec build/src/quorvel-codegen examples/example.mp3
