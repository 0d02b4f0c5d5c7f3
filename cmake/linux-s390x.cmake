# Cross-builds the programs for Linux on s390x with Debian's cross compiler
# (g++-s390x-linux-gnu), linked statically (the default) so that they run
# under qemu-user without the target's libraries:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake -DGORV_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(gorv_cross s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
