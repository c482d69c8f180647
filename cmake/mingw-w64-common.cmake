# What both Windows toolchain files share; they set SOLVERO_MINGW (the target triplet) and
# CMAKE_SYSTEM_PROCESSOR, then include this file.
# Libraries built by scripts/build-win-deps.sh are found in SOLVERO_WIN_DEPS (default
# ~/.cache/solvero-win/<triplet>). Programs and DLLs link their runtime statically: nothing but
# system DLLs is needed next to them.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${SOLVERO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SOLVERO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${SOLVERO_MINGW}-windres)

if(DEFINED ENV{SOLVERO_WIN_DEPS} AND NOT "$ENV{SOLVERO_WIN_DEPS}" STREQUAL "")
  set(SOLVERO_WIN_DEPS "$ENV{SOLVERO_WIN_DEPS}" CACHE PATH "Cross-built libraries (scripts/build-win-deps.sh)")
else()
  set(SOLVERO_WIN_DEPS "$ENV{HOME}/.cache/solvero-win/${SOLVERO_MINGW}" CACHE PATH
    "Cross-built libraries (scripts/build-win-deps.sh)")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${SOLVERO_MINGW} ${SOLVERO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${SOLVERO_WIN_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
