# Cross-build for 64-bit Windows with mingw-w64 (the posix thread model: std::thread, std::mutex).
# A 64-bit service cannot load the vendor's 32-bit CliSiTef32I.dll: this build is for trials with
# a 64-bit library only; the one that ships is cmake/mingw-w64-i686.cmake.
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -B build-win64
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SOLVERO_MINGW x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
