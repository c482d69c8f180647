#!/usr/bin/env bash
# The Windows build, tested under wine: cross-builds the libraries (cached outside the clone, see
# build-win-deps.sh) and the 32-bit Windows configuration (the one that ships: the vendor's
# CliSiTef32I.dll is 32-bit), runs its unit tests through 32-bit wine, then the end-to-end test
# (service manager, TLS client, sale over WinHTTP, a crash mid-sale, GDI printing to cups-pdf) and
# the installer's test (silent install, sale, upgrade, silent uninstall).
#   scripts/test-windows.sh [ctest arguments...]
# BUILD_WIN_DIR chooses the build folder (build-win); SOLVERO_WIN_DEPS the library cache;
# KEEP_WIN_WORK=1 keeps the work folder (prefix, service folder, printed PDFs) for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
./scripts/install-deps.sh --windows
DEPS=$(./scripts/build-win-deps.sh i686 | tail -1)
export SOLVERO_WIN_DEPS="$DEPS"
BUILD="${BUILD_WIN_DIR:-build-win}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release \
  -DSOLVERO_TESTS=ON -DCMAKE_CROSSCOMPILING_EMULATOR=wine >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
BUILD=$(cd "$BUILD" && pwd)

WORK=$(mktemp -d /tmp/solvero-win-XXXXXX)
# The scheduler's filters run as another user: the way to its spool must be open.
chmod 0755 "$WORK"
PRINTER="TermicaWin$$"
ROLL="RoloWin$$"
# A 32-bit prefix of its own: the programs and the stand-in DLL are 32-bit, as in the shop.
export WINEPREFIX="$WORK/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  "$ROOT/scripts/cupsd-privado.sh" stop "$WORK/cups" "$PRINTER" "$ROLL" >/dev/null 2>&1 || true
  if [ -z "${KEEP_WIN_WORK:-}" ]; then rm -rf "$WORK"; else echo "kept: $WORK" >&2; fi
}
trap cleanup EXIT

# A private scheduler with a cups-pdf queue, set before the prefix starts: wine's spooler lists it
# as a Windows printer.
mkdir -p "$WORK/cups" "$WORK/svc"
CUPS_SERVER=$("$ROOT/scripts/cupsd-privado.sh" start "$WORK/cups" "$PRINTER")
export CUPS_SERVER
# And a queue whose driver defaults to an 80 mm roll, as thermal printers' drivers declare it.
"$ROOT/scripts/cupsd-privado.sh" add "$WORK/cups" "$ROLL" RP80x297
export TZ=America/Sao_Paulo

wine wineboot -i >/dev/null 2>&1
wineserver -w
# The service control manager gives services the system environment of the registry, read when
# it starts its first service: the stand-in's journal is set there before the prefix starts again.
wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v CLISITEF_SIM_JOURNAL \
  /t REG_SZ /d "Z:${WORK//\//\\}\\journal.jsonl" /f >/dev/null 2>&1
wineserver -w
wineserver -p >/dev/null 2>&1
wine cmd /c ver </dev/null >/dev/null 2>&1

(cd "$BUILD" && ctest --output-on-failure "$@")

/usr/bin/python3 tests/windows/servico_windows_test.py --build "$BUILD" --pasta "$WORK/svc" \
  --cups "$WORK/cups" --impressora "$PRINTER" --rolo "$ROLL" --journal "$WORK/journal.jsonl" \
  --exemplo "$ROOT/examples/cupom-exemplo.xml" \
  --versao "$(sed -n 's/^project(SolveroSiTef VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

# The installer, made from the package folder, installed, upgraded and removed in the same prefix.
./scripts/package-windows.sh "$BUILD" >/dev/null
/usr/bin/python3 tests/windows/instalador_test.py --build "$BUILD" --prefixo "$WINEPREFIX" \
  --instalador "$(ls "$BUILD"/pacote/SolveroSiTef-*-instalador.exe)"
