#!/usr/bin/env bash
# Cross-builds the libraries the Windows configuration links (OpenSSL, pugixml; RapidJSON's headers) from
# Debian's own source packages, into a cache folder outside the clone:
#   scripts/build-win-deps.sh [i686|x86_64]      (i686, the 32-bit build that ships, by default)
# The libraries go to $SOLVERO_WIN_DEPS, or ~/.cache/solvero-win/<target> when it is not set
# (target i686-w64-mingw32 or x86_64-w64-mingw32); the unpacked sources are shared by both.
# A library already in the cache (its stamp file names the source version) is not built again.
# Sources come through a private deb-src list and a private apt state: the system's apt
# configuration is not touched. Prints the cache folder on its last line.
set -euo pipefail

case "${1:-i686}" in
  i686) HOST=i686-w64-mingw32 OPENSSL_TARGET=mingw ;;
  x86_64) HOST=x86_64-w64-mingw32 OPENSSL_TARGET=mingw64 ;;
  *) echo "uso: $0 [i686|x86_64]" >&2; exit 2 ;;
esac
CACHE=$HOME/.cache/solvero-win
PREFIX=${SOLVERO_WIN_DEPS:-$CACHE/$HOST}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$PREFIX" "$CACHE"
WORK="$CACHE/work"

log() { echo "[win-deps] $*" >&2; }

# Private apt for "apt-get source": the deb-src lines mirror the system's deb lines.
APT_DIR="$WORK/apt"
apt_private() {
  apt-get -q -o Dir::Etc::sourcelist="$APT_DIR/sources.list" -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache::archives="$APT_DIR/archives" \
    -o APT::Get::List-Cleanup=0 "$@"
}
prepare_apt() {
  [ -f "$APT_DIR/ready" ] && return
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/archives/partial"
  : >"$APT_DIR/sources.list"
  local suites uri found=0
  # deb822 files (Debian 12's default) and one-line lists, enabled ones only.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v out="$APT_DIR/sources.list" '
      function flush() { if (types ~ /deb/ && uris != "" && suites != "" && uris ~ /debian/) {
          n = split(suites, s, " "); for (i = 1; i <= n; i++) print "deb-src " uris " " s[i] " " comps >> out }
        types = uris = suites = comps = "" }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { types = $0 } /^URIs:/ { uris = $2 } /^Suites:/ { $1 = ""; suites = $0 }
      /^Components:/ { $1 = ""; comps = $0 }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -E '^deb[[:space:]]' "$f" | grep debian | sed 's/^deb /deb-src /' >>"$APT_DIR/sources.list" || true
  done
  [ -s "$APT_DIR/sources.list" ] || { log "no Debian source found in /etc/apt"; exit 1; }
  apt_private update >&2
  touch "$APT_DIR/ready"
}

# Unpacked source of a Debian package in $WORK/src/<pkg>; echoes the folder.
fetch_source() {
  local pkg=$1
  local dir="$WORK/src/$pkg"
  if [ ! -f "$dir/.unpacked" ]; then
    prepare_apt
    rm -rf "$dir" && mkdir -p "$dir"
    # The release's own version first (a security mirror may lack some of its files), then any.
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if ! (cd "$dir" && apt_private source --download-only "$pkg${codename:+/$codename}" >&2); then
      rm -f "$dir"/*
      (cd "$dir" && apt_private source --download-only "$pkg" >&2)
    fi
    local dsc
    dsc=$(ls "$dir"/*.dsc | head -1)
    (cd "$dir" && dpkg-source --no-check -x "$(basename "$dsc")" tree >&2)
    touch "$dir/.unpacked"
  fi
  echo "$dir/tree"
}

version_of() { sed -n '1s/.*(\(.*\)).*/\1/p' "$1/debian/changelog"; }

build_openssl() {
  local src ver
  src=$(fetch_source openssl)
  ver=$(version_of "$src")
  if [ "$(cat "$PREFIX/openssl.stamp" 2>/dev/null)" = "$ver" ]; then log "openssl $ver in the cache"; return; fi
  log "building openssl $ver"
  local build="$WORK/build-openssl-$HOST"
  rm -rf "$build" && cp -a "$src" "$build"
  # Debian's patch makes the 32-bit x86 assembly use the ELF global offset table, which a Windows
  # object cannot refer to: the cross build takes that assembly as upstream writes it.
  if [ "$HOST" = i686-w64-mingw32 ]; then
    (cd "$build" && patch -R -p1 --quiet <debian/patches/pic.patch >&2)
  fi
  (cd "$build" && ./Configure $OPENSSL_TARGET --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
    no-shared no-tests no-module no-legacy no-ui-console >&2 &&
    make -j"$JOBS" build_libs >&2 && make install_dev >&2)
  echo "$ver" >"$PREFIX/openssl.stamp"
  rm -rf "$build"
}

build_pugixml() {
  local src ver
  src=$(fetch_source pugixml)
  ver=$(version_of "$src")
  if [ "$(cat "$PREFIX/pugixml.stamp" 2>/dev/null)" = "$ver" ]; then log "pugixml $ver in the cache"; return; fi
  log "building pugixml $ver"
  local build="$WORK/build-pugixml-$HOST"
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER=$HOST-gcc-posix -DCMAKE_CXX_COMPILER=$HOST-g++-posix \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DPUGIXML_BUILD_TESTS=OFF >&2
  cmake --build "$build" >&2
  cmake --install "$build" >&2
  echo "$ver" >"$PREFIX/pugixml.stamp"
  rm -rf "$build"
}

# RapidJSON is headers only: the host's copy (rapidjson-dev) serves the cross build too, kept apart
# from the host's other headers.
copy_rapidjson() {
  mkdir -p "$PREFIX/include"
  rm -rf "$PREFIX/include/rapidjson"
  cp -a /usr/include/rapidjson "$PREFIX/include/rapidjson"
}

build_openssl
build_pugixml
copy_rapidjson
echo "$PREFIX"
