#!/usr/bin/env bash
# The Windows package: a folder (and a zip of it) with everything that lies next to the service
# executable, and the installer made from it (NSIS), built from an existing Windows build
# (scripts/test-windows.sh or the cmake lines in the README).
#   scripts/package-windows.sh [build-folder] [--simulador]
# --simulador puts the CliSiTef stand-in in dll\ of the folder and zip (for trials without the
# vendor's library); the installer never carries it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-win}
[ "${1:-}" = "--simulador" ] && BUILD=build-win
OUT="$BUILD/pacote/SolveroSiTef"
rm -rf "$OUT" && mkdir -p "$OUT/dll" "$OUT/Certificado"
cp "$BUILD/service/SvcSolveroSiTef.exe" "$OUT/"
printf '[sitef]\r\nserver_port=443\r\nprinter=\r\npdv_number=1\r\nqrcode_on_pinpad=0\r\n' >"$OUT/SvcSolveroSiTef.ini"
printf 'server_cert.pem, server_key.pem e ca_cert.pem (PEM) do servidor TLS.\r\n' >"$OUT/Certificado/LEIAME.txt"
printf 'CliSiTef32I.dll (e as DLLs que ela traz) e CONFITLS.INI do fornecedor.\r\n' >"$OUT/dll/LEIAME.txt"
if [[ " $* " == *" --simulador "* ]]; then cp "$BUILD/simulator/clisitef/CliSiTef32I.dll" "$OUT/dll/"; fi
/usr/bin/python3 - "$BUILD/pacote" <<'PY'
import os, sys, zipfile
base = sys.argv[1]
with zipfile.ZipFile(os.path.join(base, "SolveroSiTef.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for raiz, _, arquivos in os.walk(os.path.join(base, "SolveroSiTef")):
        for a in arquivos:
            caminho = os.path.join(raiz, a)
            z.write(caminho, os.path.relpath(caminho, base))
PY
VERSAO=$(sed -n 's/^project(SolveroSiTef VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
INSTALADOR="$BUILD/pacote/SolveroSiTef-$VERSAO-instalador.exe"
makensis -V2 -DPACOTE="$OUT" -DVERSAO="$VERSAO" -DSAIDA="$INSTALADOR" packaging/windows/SolveroSiTef.nsi >&2
echo "$OUT"
