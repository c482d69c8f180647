#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and the benchmark need; with
# --windows also what the Windows build and its tests under wine need (scripts/test-windows.sh).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev openssl zlib1g-dev libcurl4-openssl-dev
  rapidjson-dev libpugixml-dev libcairo2-dev libfontconfig-dev libfreetype-dev libpng-dev libcups2-dev
  fonts-liberation fontconfig libqrencode-dev
  cups-daemon cups-client cups-filters printer-driver-cups-pdf ghostscript poppler-utils
  tesseract-ocr tesseract-ocr-por
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev llvm
  python3 python3-websockets tzdata iproute2
  chromium
  dpkg-dev lintian
  # The certificate chain's trust: the system store (update-ca-certificates) and the NSS databases
  # that Chromium and Firefox read (certutil).
  ca-certificates libnss3-tools
)
# dpkg-dev and lintian: the Debian package (scripts/package-deb.sh) and its test.
# Node.js and npm drive the browser test (playwright-core, installed by the test's own setup) and the
# benchmark. A Node.js from another source, which carries its own npm, is kept.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
# The Windows build (scripts/test-windows.sh): the 32-bit mingw-w64 cross compiler (and the 64-bit
# one, for the library of the other word size that a test needs), zlib for them, 32-bit wine to run
# what they build (with the 32-bit CUPS client for its printers and GnuTLS for its TLS, which WinHTTP
# uses), dpkg-source for the libraries built from Debian's sources, NSIS for the installer.
# wine32 is an i386 package: the architecture is added here, for this stage only.
WINDOWS=0
if [ "${1:-}" = "--windows" ]; then
  WINDOWS=1
  PACKAGES+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
             g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
             wine wine32:i386 libcups2:i386 libgnutls30:i386 dpkg-dev nsis)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Instalando pacotes: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ "$WINDOWS" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
