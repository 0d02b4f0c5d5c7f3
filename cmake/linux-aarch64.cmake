# Cross-builds the programs for Linux on aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu), linked statically (the default) so that they run
# under qemu-user without the target's libraries:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake -DGORV_TESTS=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(gorv_cross aarch64-linux-gnu)
find_program(CMAKE_CXX_COMPILER NAMES ${gorv_cross}-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${gorv_cross})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
