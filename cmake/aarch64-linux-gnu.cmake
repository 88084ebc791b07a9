# Cross-building for 64-bit ARM with Debian's g++-aarch64-linux-gnu; the
# built programs run under qemu-user with the target's libraries from the
# cross toolchain's folder (scripts/test.sh --arch aarch64 does both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(MORVANE_TARGET_SYSROOT /usr/aarch64-linux-gnu)
# Libraries come from the cross toolchain's folder or from Debian's arm64
# multiarch packages in /usr/lib/aarch64-linux-gnu (the tool's ONNX,
# protobuf and zlib, where they can be installed).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${MORVANE_TARGET_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and the test discovery) run every target program through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${MORVANE_TARGET_SYSROOT})
