#!/usr/bin/env bash
# The WebSocket benchmark in one command: installs what is missing (Node included), builds the
# service and the benchmark tools optimised (build-bench/), installs ws 8 from npm into
# build-bench/node/ and prints the table. Takes a few minutes; not part of ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --bench
BUILD_DIR="${BUILD_DIR:-build-bench}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVERO_TESTS=OFF -DSOLVERO_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
if [ ! -e "$BUILD_DIR/node/node_modules/ws/package.json" ]; then
  mkdir -p "$BUILD_DIR/node"
  (cd "$BUILD_DIR/node" && npm install --no-audit --no-fund --silent ws@8)
fi
exec /usr/bin/python3 bench/run_bench.py --build "$BUILD_DIR" "$@"
