# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (POSIX threads).
# RILO_WINDOWS_PREFIX is the folder the cross-built libraries are installed
# in (scripts/windows-deps.sh); programs built here run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(rilo_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${rilo_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${rilo_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${rilo_triple}-windres)

set(RILO_WINDOWS_PREFIX "" CACHE PATH "Cross-built dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${rilo_triple} ${RILO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 keeps its launcher off PATH.
find_program(RILO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(RILO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RILO_WINE64})
endif()
