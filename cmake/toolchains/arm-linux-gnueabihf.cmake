# Cross build for arm-linux-gnueabihf: Debian's cross compiler
# (g++-arm-linux-gnueabihf) and the target's multiarch zlib (zlib1g-dev:armhf).
# Programs built here run under qemu-user (qemu-arm), which CTest and
# gtest_discover_tests use as the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The target's C and C++ runtime libraries live under /usr/arm-linux-gnueabihf.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
# Programs come from the host; libraries and headers from the target's multiarch folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
