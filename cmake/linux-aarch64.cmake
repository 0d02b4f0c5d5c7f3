# Cross-builds the programs for Linux on aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu), linked statically (the default) so that they run
# under qemu-user without the target's libraries:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake -DGORV_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(gorv_cross aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
