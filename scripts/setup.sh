#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is missing.
# As root it runs apt-get; otherwise it prints the apt-get line to run and stops.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    zlib1g-dev libboost-dev libgtest-dev googletest libbenchmark-dev libsqlite3-dev
    libpq-dev postgresql-15
    libcpp-httplib-dev
    wrk  # the load generator of bench/serve-load.sh, run by hand; no test needs it
    ffmpeg libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev
    openjdk-17-jdk-headless python3 python3-numpy
    clang libclang-rt-14-dev
    groff-base gnuplot-nox
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
    zlib1g-dev:arm64 zlib1g-dev:armhf
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Some packages are missing. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The ARM cross builds link the targets' own zlib from Debian's multiarch packages.
dpkg --add-architecture arm64
dpkg --add-architecture armhf
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
