#!/usr/bin/env bash
# The release Debian package in one command: a clean Release build (no tests, no sanitizers, Debian's
# hardening flags from dpkg-buildflags) in a folder of its own, cpack, then lintian, which must find
# nothing beyond the tags its overrides list (packaging/lintian-overrides: those that /opt implies).
#   scripts/package-deb.sh          leaves solvero-tef_<version>_amd64.deb in the current folder
#   OUT=<folder>                    where the .deb goes instead
#   BUILD_DEB_DIR=<folder>          the build folder (default build-deb/ in the clone), emptied first
# Packages made by hand with cpack from any other build folder are refused.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$(mkdir -p "${OUT:-.}" && cd "${OUT:-.}" && pwd)
BUILD="${BUILD_DEB_DIR:-$ROOT/build-deb}"

# Emptied first, so that the package holds what this tree builds and nothing left from before; only a
# folder that is missing or a CMake build folder is emptied.
if [ -e "$BUILD" ] && [ ! -e "$BUILD/CMakeCache.txt" ]; then
  echo "$BUILD existe e não é uma pasta de construção do CMake: escolha outra em BUILD_DEB_DIR." >&2
  exit 2
fi
rm -rf "$BUILD"

# The flags Debian builds its own packages with (fortify, stack protector, relro and bind-now, PIE).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOLVERO_TESTS=OFF -DSOLVERO_PACKAGE_RELEASE=ON \
  >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
(cd "$BUILD" && cpack -G DEB -B "$BUILD/pacote" >/dev/null)
deb=$(ls "$BUILD"/pacote/solvero-tef_*.deb)
cp "$deb" "$OUT/"
deb="$OUT/$(basename "$deb")"
# Info tags count too: anything lintian reports fails the package.
lintian --fail-on error,warning,info,pedantic --info --pedantic "$deb"
echo "$deb"
