# Cross-build for 32-bit Windows with mingw-w64 (the posix thread model: std::thread, std::mutex):
# the build that ships, since the vendor's CliSiTef32I.dll is a 32-bit library.
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -B build-win
set(CMAKE_SYSTEM_PROCESSOR x86)
set(SOLVERO_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
