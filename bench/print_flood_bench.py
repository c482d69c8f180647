#!/usr/bin/python3
# A flood of print requests against the built service and a private cupsd with a cups-pdf queue
# (needs root): one connection sends N small receipt layouts as fast as it can while another
# connection sends one receipt. Prints how many of the flood were answered "Fila de impressão
# cheia.", how long the other connection's receipt took to come out of the printer, and how many
# temporary documents waited next to the executable at most.
#   bench/print_flood_bench.py --build build-rel [--documents 300]
import argparse
import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

RAIZ = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(RAIZ, "tests", "e2e"))

import servico  # noqa: E402
from servico import Servico  # noqa: E402


def leiaute(texto):
    return base64.b64encode(f"<receipt><line>{texto}</line></receipt>".encode()).decode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--documents", type=int, default=300)
    args = p.parse_args()
    servico.Artefatos.exe = os.path.join(args.build, "service", "SvcSolveroSiTef")
    servico.Artefatos.clisitef = glob.glob(os.path.join(args.build, "simulator", "**", "libclisitef.so"),
                                           recursive=True)[0]
    servico.Artefatos.certs = os.path.join(RAIZ, "scripts", "make-dev-cert.sh")
    cupsd = os.path.join(RAIZ, "scripts", "cupsd-privado.sh")

    pasta_cups = tempfile.mkdtemp(prefix="bench-cups-")
    impressora = f"Bench{os.getpid()}"
    soquete = subprocess.run([cupsd, "start", pasta_cups, impressora], check=True, capture_output=True,
                             text=True).stdout.strip()
    s = None
    try:
        s = Servico(ini={"printer": impressora}, env={"CUPS_SERVER": soquete})
        enxurrada, caixa = s.conectar(), s.conectar()
        maior_espera = 0
        parar = threading.Event()

        def vigiar():
            nonlocal maior_espera
            while not parar.is_set():
                maior_espera = max(maior_espera, len(glob.glob(os.path.join(s.pasta, "*_Temp.*"))))
                time.sleep(0.01)
        vigia = threading.Thread(target=vigiar)
        vigia.start()

        inicio = time.monotonic()
        for i in range(args.documents):
            enxurrada.enviar({"route": "/print", "type": "print", "data": leiaute(f"ENXURRADA {i}"), "file_type": "gdi"})
        enviado = time.monotonic()
        caixa.enviar({"route": "/print", "type": "print", "data": leiaute("CUPOM DO CAIXA"), "file_type": "gdi"})
        saida = os.path.join(pasta_cups, "saida")
        impresso = None
        while impresso is None and time.monotonic() - enviado < 120:
            for a in glob.glob(os.path.join(saida, "*.pdf")):
                r = subprocess.run(["pdftotext", a, "-"], capture_output=True, text=True)
                if "CUPOM DO CAIXA" in r.stdout:
                    impresso = time.monotonic()
            time.sleep(0.02)
        enxurrada.enviar({"route": "/version", "type": "version", "category": "service_exe"})
        recusas = 0
        while (resposta := json.loads(enxurrada.receber()))["type"] != "version":
            recusas += resposta == {"type": "error", "message": "Fila de impressão cheia."}
        parar.set()
        vigia.join()
        print(f"flood of {args.documents} layouts from one connection sent in {enviado - inicio:.2f} s; "
              f"answered \"Fila de impressão cheia.\": {recusas}")
        if impresso is None:
            print("the other connection's receipt did not come out within 120 s")
        else:
            print(f"the other connection's receipt came out of the printer {impresso - enviado:.2f} s after it was sent")
        print(f"temporary documents next to the executable, at most: {maior_espera}")
        enxurrada.fechar()
        caixa.fechar()
    finally:
        if s:
            s.parar()
            s.apagar()
        subprocess.run([cupsd, "stop", pasta_cups, impressora], check=False)
        shutil.rmtree(pasta_cups, ignore_errors=True)


if __name__ == "__main__":
    main()
