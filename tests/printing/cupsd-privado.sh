#!/usr/bin/env bash
# A private CUPS scheduler for tests: runs in the foreground on its own configuration folder and
# socket (no system service), with one virtual PDF printer (cups-pdf) whose jobs land as PDF
# files in <dir>/saida.
#   cupsd-privado.sh start <dir> <printer>   prints the socket path to use as CUPS_SERVER
#   cupsd-privado.sh stop <dir> <printer>
# cups-pdf reads its settings only from /etc/cups: each printer gets its own file there,
# cups-pdf-<printer>.conf, removed again by stop.
set -euo pipefail
acao=$1 dir=$2 impressora=$3
conf_pdf="/etc/cups/cups-pdf-$impressora.conf"

if [ "$acao" = stop ]; then
  if [ -f "$dir/cupsd.pid" ]; then
    pid=$(cat "$dir/cupsd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$dir/cupsd.pid"
  fi
  rm -f "$conf_pdf"
  exit 0
fi

mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/saida"
# The PDF is written by a helper that is not root: the way to the output folder must be open.
chmod 0755 "$dir" "$dir/saida"
cat >"$dir/etc/cupsd.conf" <<CONF
Listen $dir/cups.sock
LogLevel info
WebInterface No
Browsing No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$dir/etc/cups-files.conf" <<CONF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
CONF
cat >"$conf_pdf" <<CONF
Out $dir/saida
Log $dir/log
CONF

cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" </dev/null >"$dir/log/cupsd.out" 2>&1 &
echo $! >"$dir/cupsd.pid"
export CUPS_SERVER="$dir/cups.sock"
for _ in $(seq 200); do
  # lpstat -r exits 0 either way: its text tells.
  if [ -S "$CUPS_SERVER" ] && lpstat -r 2>/dev/null | grep -q "is running"; then break; fi
  sleep 0.05
done
# PDF to PostScript with poppler keeps the text as text (the other converters draw it as shapes),
# so the PDF that comes out can be read back.
lpadmin -p "$impressora" -E -v "cups-pdf:/$impressora" -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd \
  -o pdftops-renderer-default=pdftops 2>/dev/null
echo "$CUPS_SERVER"
