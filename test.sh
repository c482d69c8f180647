#!/usr/bin/env bash
# Installs what is missing, builds once (tests with AddressSanitizer and UBSan, fuzz targets with clang)
# and runs every test, the replay of the fuzz corpora included.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build-test}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSOLVERO_SANITIZE=ON -DSOLVERO_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# The fuzz targets (clang, libFuzzer) in a small build of their own; ctest below replays their corpora.
cmake -S fuzz -B "$BUILD_DIR/fuzz-clang" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD_DIR/fuzz-clang" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j2 "$@"
