#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in its own folder (build-tsan) and runs the unit and
# end-to-end tests there. Fails when a test fails or when any program (test or service) reported
# a race; the reports are printed at the end. Extra arguments go to ctest (e.g. -R e2e_).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-tsan}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSOLVERO_TSAN=ON -DSOLVERO_SANITIZE=OFF \
  -DSOLVERO_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

reports="$(cd "$BUILD_DIR" && pwd)/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every instrumented process writes its reports to a file of its own (tsan.<pid>), so the ones
# of the service started by the end-to-end tests are not lost with its stderr.
export TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j2 "$@") || status=$?

shopt -s nullglob
files=("$reports"/tsan.*)
if ((${#files[@]} > 0)); then
  cat "${files[@]}"
  echo "ThreadSanitizer: $(cat "${files[@]}" | grep -c '^WARNING: ThreadSanitizer' || true) report(s) in ${#files[@]} process(es); files in $reports" >&2
  status=1
else
  echo "ThreadSanitizer: no reports."
fi
exit "$status"
