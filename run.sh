#!/usr/bin/env bash
# Installs what is missing, builds the service, prepares runtime/ next to it and starts it in
# the foreground (Ctrl+C stops it).
#   BUILD_DIR=<folder>   build folder (default build/)
#   RUNTIME=<folder>     where the service runs from (default runtime/)
#   SOLVERO_NO_BUILD=1   use the build folder as it is: no package check, no build
set -euo pipefail
cd "$(dirname "$0")"
SRC="$PWD"
BUILD_DIR="${BUILD_DIR:-build}"
if [ "${SOLVERO_NO_BUILD:-0}" != 1 ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVERO_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"$(nproc)"
fi

RUNTIME="${RUNTIME:-$SRC/runtime}"
mkdir -p "$RUNTIME/dll"

# A running service keeps using the files it loaded. A new copy is written beside the old one and
# renamed over its name, never written into it: a library rewritten in place crashes the process
# that has it loaded, and a running executable cannot be rewritten at all.
instalar() {  # <origem> <destino> <modo>
  local tmp
  tmp=$(mktemp "$2.novo-XXXXXX")  # same folder, so the rename stays within one file system
  if ! cp "$1" "$tmp" || ! chmod "$3" "$tmp" || ! mv -f "$tmp" "$2"; then
    rm -f "$tmp"
    echo "Não foi possível instalar $2" >&2
    return 1
  fi
}

# A copy, not a link: the service finds its files next to the executable's real path.
instalar "$BUILD_DIR/service/SvcSolveroSiTef" "$RUNTIME/SvcSolveroSiTef" 755
# The PDF program of the print queue lives next to the executable.
if [ -e "$BUILD_DIR/service/SolveroPdfPrint" ]; then
  instalar "$BUILD_DIR/service/SolveroPdfPrint" "$RUNTIME/SolveroPdfPrint" 755
else
  echo "Aviso: SolveroPdfPrint não foi construído; documentos PDF não serão impressos." >&2
fi

INI="$RUNTIME/SvcSolveroSiTef.ini"
if [ ! -e "$INI" ]; then
  # A secret of this installation's own: the built-in one is public. The file is its owner's
  # only from the moment it exists.
  secret=$(openssl rand -hex 16)
  (umask 077 && printf '[sitef]\nserver_port=8443\njwt_secret=%s\n' "$secret" >"$INI")
fi
# One written by an older run.sh may be readable by every user of the machine.
chmod go-rwx "$INI"

./scripts/make-dev-cert.sh "$RUNTIME/Certificado"

# --- CliSiTef library -------------------------------------------------------------------------
# A real libclisitef.so placed in runtime/dll/ is kept. Otherwise the stand-in library built from
# simulator/ is installed there (and refreshed at every start; the marker file tells the two apart).
STANDIN_MARK="$RUNTIME/dll/.libclisitef-substituta"
if [ ! -e "$RUNTIME/dll/libclisitef.so" ] || [ -e "$STANDIN_MARK" ]; then
  instalar "$BUILD_DIR/simulator/libclisitef.so" "$RUNTIME/dll/libclisitef.so" 755
  : >"$STANDIN_MARK"
  echo "CliSiTef: biblioteca substituta (simulator/) em $RUNTIME/dll/libclisitef.so"
else
  echo "CliSiTef: usando a biblioteca presente em $RUNTIME/dll/libclisitef.so"
fi
# ----------------------------------------------------------------------------------------------

PORT=$(sed -n 's/^[[:space:]]*server_port[[:space:]]*=[[:space:]]*\([0-9][0-9]*\)[[:space:]]*$/\1/ip' "$INI" | head -n 1)
if [ -z "$PORT" ] || [ "$PORT" -le 0 ]; then PORT=443; fi

# Whether some program listens on the TCP port, read from the kernel's tables.
porta_ocupada() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && $4 == "0A" { n = split($2, a, ":"); if (a[n] == p) achou = 1 } END { exit !achou }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
if porta_ocupada "$PORT"; then
  cat >&2 <<MSG
A porta $PORT já está em uso: outro SvcSolveroSiTef (ou outro programa) está escutando nela.
Não foi iniciado um segundo serviço. Pare o que está rodando (Ctrl+C no terminal dele, ou
kill <pid>) ou escolha outra porta em server_port de $INI.
Os arquivos de $RUNTIME foram atualizados sem afetar o serviço em execução.
MSG
  exit 1
fi

if [ -e "$RUNTIME/Certificado/intermediate_cert.pem" ]; then
  CERTIFICADO="Cadeia desta máquina (/CERT INSTALL): $RUNTIME/SvcSolveroSiTef /CERT STATUS mostra onde a raiz é confiável.
  Para voltar ao certificado de desenvolvimento: $RUNTIME/SvcSolveroSiTef /CERT REMOVE e esvazie $RUNTIME/Certificado/."
else
  CERTIFICADO="Certificado de desenvolvimento assinado pela CA $RUNTIME/Certificado/ca_cert.pem
  (produção: esvazie $RUNTIME/Certificado/ e rode $RUNTIME/SvcSolveroSiTef /CERT INSTALL /USER=<usuário> como root)."
fi

cat <<MSG

Solvero TEF Server em wss://localhost:$PORT (Ctrl+C para parar).
  Log:          $RUNTIME/Log/ (as linhas também aparecem aqui)
  Configuração: $INI
  Protocolo:    $SRC/docs/protocol.md
  $CERTIFICADO
  Para confiar na CA de desenvolvimento:
    Debian/Ubuntu: sudo cp "$RUNTIME/Certificado/ca_cert.pem" /usr/local/share/ca-certificates/solvero-dev-ca.crt && sudo update-ca-certificates
    Navegadores:   importe ca_cert.pem como autoridade certificadora (Chrome: Configurações > Privacidade e segurança >
                   Segurança > Gerenciar certificados > Autoridades; Firefox: Configurações > Privacidade e Segurança >
                   Certificados > Ver certificados > Autoridades > Importar), ou abra https://localhost:$PORT/ uma vez
                   e aceite o certificado.

Em outro terminal:
  API de vendas de teste (aprova os pagamentos; callback_url https://localhost:8444/):
    tools/sales_api_dev.py --ini "$INI"
  Token de sessão (assinado com o jwt_secret da configuração):
    tools/session_token.py --ini "$INI" --example > claims.json    # edite, se quiser
    tools/session_token.py --ini "$INI" claims.json
  Página de demonstração (examples/pos-demo):
    python3 -m http.server --bind 127.0.0.1 --directory "$SRC/examples/pos-demo" 8080
    abra http://localhost:8080/?service=wss://localhost:$PORT, cole o token e clique em Conectar
  Cliente de linha de comando (responde os prompts no terminal):
    tools/tef_client.py --port $PORT --ca "$RUNTIME/Certificado/ca_cert.pem" --ini "$INI" --value 12,50 debit
  Valores de teste da biblioteca substituta: centavos ,51 negada; ,52 espera o autorizador (dá para
  cancelar); ,53 sem conexão; ,54 erro; qualquer outro valor é aprovado.

MSG
# Logs, the library's TLS file and the payment journal hold secrets: what the service creates is
# its user's only.
umask 077
exec "$RUNTIME/SvcSolveroSiTef"
