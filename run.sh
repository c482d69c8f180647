#!/usr/bin/env bash
# Installs what is missing, builds the service, prepares runtime/ next to it and starts it in
# the foreground (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVERO_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

RUNTIME="$PWD/runtime"
mkdir -p "$RUNTIME/dll"
# A copy, not a link: the service finds its files next to the executable's real path.
cp -f "$BUILD_DIR/service/SvcSolveroSiTef" "$RUNTIME/SvcSolveroSiTef"
# The PDF program of the print queue lives next to the executable.
cp -f "$BUILD_DIR/service/SolveroPdfPrint" "$RUNTIME/SolveroPdfPrint"

INI="$RUNTIME/SvcSolveroSiTef.ini"
if [ ! -e "$INI" ]; then
  printf '[sitef]\nserver_port=8443\n' >"$INI"
fi

./scripts/make-dev-cert.sh "$RUNTIME/Certificado"

# --- CliSiTef library -------------------------------------------------------------------------
# A real libclisitef.so placed in runtime/dll/ is kept. Otherwise the stand-in library built from
# simulator/ is copied there (and refreshed at every start; the marker file tells the two apart).
STANDIN_MARK="$RUNTIME/dll/.libclisitef-substituta"
if [ ! -e "$RUNTIME/dll/libclisitef.so" ] || [ -e "$STANDIN_MARK" ]; then
  cp -f "$BUILD_DIR/simulator/libclisitef.so" "$RUNTIME/dll/libclisitef.so"
  : >"$STANDIN_MARK"
  echo "CliSiTef: biblioteca substituta (simulator/) em runtime/dll/libclisitef.so"
else
  echo "CliSiTef: usando a biblioteca presente em runtime/dll/libclisitef.so"
fi
# ----------------------------------------------------------------------------------------------

PORT=$(sed -n 's/^[[:space:]]*server_port[[:space:]]*=[[:space:]]*\([0-9][0-9]*\)[[:space:]]*$/\1/ip' "$INI" | head -n 1)
if [ -z "$PORT" ] || [ "$PORT" -le 0 ]; then PORT=443; fi

cat <<MSG

Solvero TEF Server em wss://localhost:$PORT (Ctrl+C para parar).
  Log:          $RUNTIME/Log/
  Configuração: $INI
  Certificado de desenvolvimento assinado pela CA $RUNTIME/Certificado/ca_cert.pem.
  Para confiar nessa CA:
    Debian/Ubuntu: sudo cp "$RUNTIME/Certificado/ca_cert.pem" /usr/local/share/ca-certificates/solvero-dev-ca.crt && sudo update-ca-certificates
    Navegadores:   importe ca_cert.pem como autoridade certificadora (Chrome: Configurações > Privacidade e segurança >
                   Segurança > Gerenciar certificados > Autoridades; Firefox: Configurações > Privacidade e Segurança >
                   Certificados > Ver certificados > Autoridades > Importar).

MSG
exec "$RUNTIME/SvcSolveroSiTef"
