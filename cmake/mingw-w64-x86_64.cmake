# Cross-compiles for Windows x64 with Debian's mingw-w64 (posix threads, for std::thread and
# std::mutex). Libraries are looked for only under mingw's own root, never among Linux's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CVZ_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CVZ_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CVZ_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CVZ_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CVZ_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
