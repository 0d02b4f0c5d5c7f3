# Cross-builds the programs for Linux on i686 with Debian's cross compiler
# (g++-i686-linux-gnu), linked statically (the default) so that they run
# on an x86-64 Linux host as they stand, without 32-bit libraries:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake -DGORV_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR i686)
set(gorv_cross i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
