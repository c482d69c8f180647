#!/usr/bin/python3
# The demo page in Debian's headless Chromium (driven by playwright-core, see navegador/pdv.cjs) against the
# built service with the CliSiTef stand-in and a sales API: an approved sale answered through its menus and a
# sale cancelled with the page's button, checked on the page, at the sales API and in the library's journal.
import argparse
import functools
import http.server
import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiVendas, Certificados  # noqa: E402
import servico  # noqa: E402
from servico import SEGREDO_PADRAO, Servico, claims_padrao  # noqa: E402

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGINA = os.path.join(RAIZ, "examples", "pos-demo")
sys.path.insert(0, os.path.join(RAIZ, "tools"))
import solvero_tools  # noqa: E402

SEGREDO = "segredo-do-teste-do-navegador-32"
MODULOS = None
CAPTURA = None


class ServidorDaPagina:
    """The demo folder over plain HTTP on loopback, as `python3 -m http.server` serves it."""

    def __init__(self):
        class Silencioso(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        self._servidor = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Silencioso, directory=PAGINA))
        self.url = f"http://127.0.0.1:{self._servidor.server_address[1]}/index.html"
        threading.Thread(target=self._servidor.serve_forever, daemon=True).start()

    def fechar(self):
        self._servidor.shutdown()
        self._servidor.server_close()


class PaginaDeDemonstracaoTest(unittest.TestCase):
    def test_venda_aprovada_e_venda_cancelada_pela_pagina(self):
        api = ApiVendas()
        # The authorizer's wait of ",52" outlasts the guard of the test: only the page's Cancel ends it.
        svc = Servico(ini={"jwt_secret": SEGREDO}, env={"CLISITEF_SIM_WAIT_MS": "60000"},
                      antes=Certificados.instalar_no_servico)
        pagina = ServidorDaPagina()
        try:
            claims = claims_padrao(callback_url=api.url("/api/"), company_id=77, sale_id=4567)
            entrada = {"modules": MODULOS, "page": pagina.url, "service": f"wss://localhost:{svc.porta}",
                       "token": solvero_tools.sign(claims, SEGREDO), "screenshot": CAPTURA}
            r = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "navegador",
                                                     "pdv.cjs"), json.dumps(entrada)],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            visto = json.loads(r.stdout)
            pedidos = api.recebidos()
            chamadas = svc.chamadas()
        finally:
            pagina.fechar()
            api.fechar()
            codigo = svc.parar()
            erros = svc.erros()
            self.assertEqual(codigo, 0, erros[-3000:])
            self.assertNotIn("Sanitizer", erros)
            svc.apagar()

        self.assertEqual(visto["errors"], [])
        self.assertTrue(visto["session"].startswith("sessão "), visto["session"])
        # Menus as buttons with the options' texts; Cancel stays off while nothing may be cancelled.
        self.assertEqual([(m["title"], m["options"], m["cancelEnabled"]) for m in visto["menus"]], [
            ("Forma de pagamento", ["1:Debito", "2:Credito", "3:PIX"], False),
            ("Forma de entrada do cartão", ["1:Magnetico/Chip", "2:Digitado"], False),
            ("Forma de pagamento", ["1:A Vista", "2:Parcelado"], False),
        ])
        aprovada = visto["approved"]
        self.assertEqual((aprovada["status"], aprovada["heading"], aprovada["message"], aprovada["operation"],
                          aprovada["paymentId"], aprovada["promptLeft"]),
                         ("approved", "Aprovada", "Transação TEF concluída com sucesso.", "credit", "123", ""))
        self.assertEqual(len(aprovada["receipts"]), 2)
        self.assertIn("VIA DO CLIENTE", aprovada["receipts"][0])
        self.assertIn("VALOR: R$ 12,50", aprovada["receipts"][0])
        self.assertIn("VIA DO ESTABELECIMENTO", aprovada["receipts"][1])

        cancelada = visto["canceled"]
        self.assertFalse(visto["cancelBeforeStart"])
        self.assertEqual(visto["acknowledged"], "Operação cancelada pelo operador")
        self.assertEqual((cancelada["status"], cancelada["heading"], cancelada["message"], cancelada["cancelAfter"]),
                         ("canceled", "Cancelada", "Transação TEF não realizada.", False))

        # The sales API heard of the approved sale alone, with what the page showed.
        self.assertEqual(len(pedidos), 1, [p.caminho for p in pedidos])
        corpo = json.loads(pedidos[0].corpo)
        dados = corpo["transaction_data"][0]
        self.assertEqual((corpo["status"], dados["sale_id"], dados["operation"], dados["nsu_code"],
                          dados["transaction_value"], dados["payer_name"]),
                         ("approved", 4567, "credit", aprovada["nsu"], 12.5, "Maria"))
        self.assertIsNotNone(solvero_tools.verify(pedidos[0].caminho.rsplit("/", 1)[1], SEGREDO))
        # The cancelled sale was interrupted in the library's wait, and nothing was confirmed but the first.
        inicios = [c["args"] for c in chamadas if c["call"] == "IniciaFuncaoSiTefInterativo"]
        self.assertEqual([(a[0], a[1]) for a in inicios], [(0, "12,50"), (2, "20,52")])
        continuacoes = [c["args"][0] for c in chamadas if c["call"] == "ContinuaFuncaoSiTefInterativo"]
        self.assertEqual(continuacoes[-1], -1)
        self.assertEqual([c["args"][0] for c in chamadas if c["call"] == "FinalizaFuncaoSiTefInterativo"], [1])

        with open(CAPTURA, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_pagina_nao_guarda_segredo(self):
        # Tokens come from the shop's back end: nothing the browser loads signs or knows a secret.
        for pasta, _, arquivos in os.walk(PAGINA):
            for nome in (a for a in arquivos if a.endswith((".html", ".js", ".css"))):
                with open(os.path.join(pasta, nome), encoding="utf-8", errors="replace") as f:
                    texto = f.read()
                for proibido in (SEGREDO_PADRAO, "jwt_secret", "crypto.subtle", "HMAC"):
                    self.assertNotIn(proibido, texto, os.path.join(pasta, nome))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", required=True, help="node_modules folder holding playwright-core")
    parser.add_argument("--screenshot", required=True, help="where the approved sale's screenshot goes")
    args, resto = parser.parse_known_args()
    MODULOS, CAPTURA = args.modules, args.screenshot
    sys.argv = [sys.argv[0]] + resto
    servico.executar()
