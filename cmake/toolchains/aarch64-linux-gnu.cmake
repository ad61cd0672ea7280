# Cross build for aarch64-linux-gnu: Debian's cross compiler
# (g++-aarch64-linux-gnu) and the target's multiarch zlib (zlib1g-dev:arm64).
# Programs built here run under qemu-user (qemu-aarch64), which CTest and
# gtest_discover_tests use as the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The target's C and C++ runtime libraries live under /usr/aarch64-linux-gnu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# Programs come from the host; libraries and headers from the target's multiarch folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
