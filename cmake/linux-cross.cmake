# What the Linux cross toolchain files share: Debian's cross compiler for the
# triple the including file sets in gorv_cross (with CMAKE_SYSTEM_PROCESSOR),
# and the target's own root for libraries and headers, never for programs.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_CXX_COMPILER NAMES ${gorv_cross}-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${gorv_cross})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
