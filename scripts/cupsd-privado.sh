#!/usr/bin/env bash
# A private CUPS scheduler, for the tests and ./run.sh's development printer: runs in the foreground on
# its own configuration folder and socket (never the machine's CUPS, which it does not contact), with
# virtual PDF printers (cups-pdf) whose jobs land as PDF files in <dir>/saida (or <dir>/saida-<printer>
# for the queues added later). Its socket is in <dir>/privado/, root's only.
#   cupsd-privado.sh start <dir> <printer>   prints the socket path to use as CUPS_SERVER; SAIDA=<folder>
#                                            puts that printer's PDFs there instead of <dir>/saida
#   cupsd-privado.sh add <dir> <printer> <paper>   one more queue whose driver's default paper is
#                                                  A4, Letter, RP80x297 or RP58x297 (80 and 58 mm rolls)
#   cupsd-privado.sh stop <dir> <printer>...
# cups-pdf reads its settings only from /etc/cups: each printer gets its own file there,
# cups-pdf-<printer>.conf, removed again by stop.
set -euo pipefail
acao=$1 dir=$2 impressora=$3
conf_pdf="/etc/cups/cups-pdf-$impressora.conf"
ppd_base=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd

if [ "$acao" = stop ]; then
  if [ -f "$dir/cupsd.pid" ]; then
    pid=$(cat "$dir/cupsd.pid")
    # Only that scheduler: after a reboot the number may belong to another program.
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir/etc/cupsd.conf"; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
    rm -f "$dir/cupsd.pid"
  fi
  shift 2
  for p in "$@"; do rm -f "/etc/cups/cups-pdf-$p.conf"; done
  exit 0
fi

if [ "$acao" = add ]; then
  papel=$4
  export CUPS_SERVER="$dir/privado/cups.sock"
  mkdir -p "$dir/saida-$impressora"
  chmod 0755 "$dir/saida-$impressora"
  printf 'Out %s\nLog %s\n' "$dir/saida-$impressora" "$dir/log" >"$conf_pdf"
  # The cups-pdf driver with one paper list, as a thermal printer's driver declares its rolls:
  # a named roll size (width x the longest page) as the default.
  tamanhos='A4|A4|595|842
Letter|US Letter|612|792
RP80x297|Roll Paper 80 x 297 mm|226.8|841.8
RP58x297|Roll Paper 58 x 297 mm|164.4|841.8'
  grep -q "^$papel|" <<<"$tamanhos" || { echo "papel desconhecido: $papel" >&2; exit 2; }
  ppd="$dir/etc/$impressora.ppd"
  awk -v padrao="$papel" -v tamanhos="$tamanhos" '
    BEGIN { n = split(tamanhos, linhas, "\n") }
    /^\*(PageSize|PageRegion|ImageableArea|PaperDimension) / { next }
    /^\*Default(PageSize|PageRegion|ImageableArea|PaperDimension):/ { next }
    /^\*OrderDependency: 100 AnySetup \*(PageSize|PageRegion)$/ {
      print; chave = ($0 ~ /PageSize$/) ? "PageSize" : "PageRegion"
      print "*Default" chave ": " padrao
      for (i = 1; i <= n; i++) {
        split(linhas[i], c, "|")
        print "*" chave " " c[1] "/" c[2] ": \"<</PageSize[" c[3] " " c[4] "]/ImagingBBox null>>setpagedevice\""
      }
      next
    }
    /^\*CloseUI: \*PageRegion/ {
      print
      print "*DefaultImageableArea: " padrao
      for (i = 1; i <= n; i++) { split(linhas[i], c, "|"); print "*ImageableArea " c[1] "/" c[2] ": \"0 0 " c[3] " " c[4] "\"" }
      print "*DefaultPaperDimension: " padrao
      for (i = 1; i <= n; i++) { split(linhas[i], c, "|"); print "*PaperDimension " c[1] "/" c[2] ": \"" c[3] " " c[4] "\"" }
      next
    }
    { print }' "$ppd_base" >"$ppd"
  lpadmin -p "$impressora" -E -v "cups-pdf:/$impressora" -P "$ppd" -o pdftops-renderer-default=pdftops 2>/dev/null
  exit 0
fi

saida="${SAIDA:-$dir/saida}"
mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$saida" "$dir/privado"
# The filters run as the user lp and the PDF may be written by a helper that is not root: the way to the
# spool and to the output folder must be open. The way to the socket is not: only root (the tests, and
# run.sh's service) talks to this scheduler.
chmod 0755 "$dir" "$saida"
chmod 0700 "$dir/privado"
cat >"$dir/etc/cupsd.conf" <<CONF
Listen $dir/privado/cups.sock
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
Out $saida
Log $dir/log
CONF

cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" </dev/null >"$dir/log/cupsd.out" 2>&1 &
echo $! >"$dir/cupsd.pid"
export CUPS_SERVER="$dir/privado/cups.sock"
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
