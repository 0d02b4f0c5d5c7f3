# Cross-builds gorv.exe and gorvppm.exe for 64-bit Windows with MinGW-w64:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DGORV_TESTS=OFF
# The posix-thread variant of the compiler, since the conversion runs its
# rows on a std::thread; linked statically (the default), the programs need
# no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(gorv_mingw x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${gorv_mingw}-g++-posix ${gorv_mingw}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${gorv_mingw}-windres windres)

set(CMAKE_FIND_ROOT_PATH /usr/${gorv_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
