#!/usr/bin/env bash
# Installs what is missing, builds the service, prepares runtime/ next to it and starts it in
# the foreground (Ctrl+C stops it), with a development printer of its own: a private CUPS
# scheduler and a cups-pdf queue whose PDFs land in runtime/impressora/saida/ (as root).
#   ./run.sh [--sem-impressora]   the option leaves the printer out (and printer in the INI as it is)
#   BUILD_DIR=<folder>   build folder (default build/)
#   RUNTIME=<folder>     where the service runs from (default runtime/)
#   SOLVERO_NO_BUILD=1   use the build folder as it is: no package check, no build
set -euo pipefail
cd "$(dirname "$0")"
SRC="$PWD"
SEM_IMPRESSORA=0
for arg in "$@"; do
  case "$arg" in
    --sem-impressora) SEM_IMPRESSORA=1 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "Opção desconhecida: $arg (use --sem-impressora ou --help)" >&2; exit 2 ;;
  esac
done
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

# The value of a key of [sitef] as the service reads it (names in any case, the first one counts,
# blanks around it dropped); empty when absent.
ini_valor() {  # <key>
  awk -v chave="$1" '
    /^[[:space:]]*\[/ { linha = $0; gsub(/^[[:space:]]*\[|\][[:space:]]*$/, "", linha); secao = tolower(linha); next }
    secao == "sitef" && index($0, "=") {
      nome = substr($0, 1, index($0, "=") - 1); gsub(/^[[:space:]]+|[[:space:]]+$/, "", nome)
      if (tolower(nome) == chave) { valor = substr($0, index($0, "=") + 1); gsub(/^[[:space:]]+|[[:space:]]+$/, "", valor); print valor; exit }
    }' "$INI"
}
PORT=$(ini_valor server_port)
case "$PORT" in
  ''|*[!0-9]*) PORT=443 ;;
esac
if [ "$PORT" -eq 0 ]; then
  # The service would take a port of the system's choice; run.sh names the port and checks it first.
  echo "server_port=0 em $INI: o run.sh precisa de uma porta fixa (por exemplo server_port=8443)." >&2
  exit 2
fi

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

# --- Development printer ----------------------------------------------------------------------
# A CUPS scheduler of this run's own (scripts/cupsd-privado.sh: its own configuration, socket and
# spool in a new folder /tmp/solvero-impressora-*, since its filters run as the user lp, who must
# reach them and may not reach a clone in /root; the machine's CUPS is neither changed nor
# contacted) with a cups-pdf queue whose PDFs land in $RUNTIME/impressora/saida/, named in printer
# of the INI unless that names another printer. The one change outside those folders:
# /etc/cups/cups-pdf-<queue>.conf while it runs (cups-pdf reads its settings only from /etc/cups).
# All of it goes when run.sh ends, or at the next run.sh after a kill; the PDFs stay.
IMPRESSORA_DIR="$RUNTIME/impressora"
FILA="SolveroPDF-dev-$PORT"
IMPRESSORA_MSG=""
# Writes printer=<value> into [sitef] (replacing the first one there), beside the INI and renamed over it.
definir_printer() {
  local tmp
  tmp=$(mktemp "$INI.novo-XXXXXX")
  awk -v valor="$1" '
    function cabecalho(linha) { gsub(/^[[:space:]]*\[|\][[:space:]]*$/, "", linha); return tolower(linha) }
    /^[[:space:]]*\[/ {
      if (secao == "sitef" && !feito) { print "printer=" valor; feito = 1 }
      secao = cabecalho($0); print; next
    }
    secao == "sitef" && !feito && tolower($0) ~ /^[[:space:]]*printer[[:space:]]*=/ { print "printer=" valor; feito = 1; next }
    { print }
    END { if (!feito) { if (secao != "sitef") print "[sitef]"; print "printer=" valor } }' "$INI" >"$tmp"
  chmod 600 "$tmp"
  mv -f "$tmp" "$INI"
}
# $IMPRESSORA_DIR/fila names the running scheduler: its queue and its folder.
parar_impressora() {
  local fila pasta
  if [ -f "$IMPRESSORA_DIR/fila" ]; then
    { read -r fila; read -r pasta; } <"$IMPRESSORA_DIR/fila" || true
    "$SRC/scripts/cupsd-privado.sh" stop "$pasta" "$fila" >/dev/null 2>&1 || true
    case "$pasta" in /tmp/solvero-impressora-?*) rm -rf "$pasta" ;; esac
    rm -f "$IMPRESSORA_DIR/fila"
  fi
}
atual=$(ini_valor printer)
if [ "$SEM_IMPRESSORA" = 1 ]; then
  IMPRESSORA_MSG="não iniciada (--sem-impressora); printer=\"$atual\" no INI"
elif [ -n "$atual" ] && [ "${atual#SolveroPDF-dev-}" = "$atual" ]; then
  IMPRESSORA_MSG="printer=\"$atual\" do INI mantida (apague a linha para usar a impressora de desenvolvimento)"
elif [ "$(id -u)" -ne 0 ]; then
  IMPRESSORA_MSG="não iniciada: o cups-pdf lê sua configuração de /etc/cups e roda como root; use sudo ./run.sh"
elif ! command -v cupsd >/dev/null || ! command -v lpadmin >/dev/null || [ ! -e /usr/lib/cups/backend/cups-pdf ]; then
  IMPRESSORA_MSG="não iniciada: faltam cups-daemon, cups-client ou printer-driver-cups-pdf (scripts/install-deps.sh)"
else
  parar_impressora  # one left by a run.sh that was killed
  mkdir -p "$IMPRESSORA_DIR/saida"
  pasta_cups=$(mktemp -d /tmp/solvero-impressora-XXXXXX)
  printf '%s\n%s\n' "$FILA" "$pasta_cups" >"$IMPRESSORA_DIR/fila"
  trap parar_impressora EXIT
  if CUPS_SERVER=$(SAIDA="$IMPRESSORA_DIR/saida" "$SRC/scripts/cupsd-privado.sh" start "$pasta_cups" "$FILA" \
                   2>"$IMPRESSORA_DIR/inicio.err"); then
    export CUPS_SERVER
    definir_printer "$FILA"
    IMPRESSORA_MSG="fila \"$FILA\" (cups-pdf num CUPS só desta execução); os PDFs ficam em $IMPRESSORA_DIR/saida/"
  else
    parar_impressora
    IMPRESSORA_MSG="não iniciada: $(tail -n 1 "$IMPRESSORA_DIR/inicio.err")"
  fi
fi
# ----------------------------------------------------------------------------------------------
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
  Impressora:   $IMPRESSORA_MSG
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
# A child, not exec: the printer is stopped when the service ends. Ctrl+C reaches both; a TERM or INT
# sent to run.sh alone is passed on.
"$RUNTIME/SvcSolveroSiTef" &
servico=$!
trap 'kill -TERM "$servico" 2>/dev/null || true' INT TERM
set +e
wait "$servico"
codigo=$?
# Above 128: a trapped signal cut the wait short (wait again for the service's own end), or the
# service died of a signal (then there is nothing left to wait for: 127).
while [ "$codigo" -gt 128 ]; do
  wait "$servico"
  proximo=$?
  [ "$proximo" -eq 127 ] && break
  codigo=$proximo
done
exit "$codigo"
