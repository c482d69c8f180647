#!/usr/bin/python3
# The demo page in Debian's headless Chromium (driven by playwright-core, see navegador/pdv.cjs) against the
# built service with the CliSiTef stand-in and a sales API: an approved sale answered through its menus, reloads
# at a menu, during processing and at a PIX QR code, and a sale cancelled with the page's button, checked on the
# page, at the sales API and in the library's journal.
import argparse
import functools
import http.server
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiVendas, Certificados  # noqa: E402
from roteiro_node import RoteiroNode  # noqa: E402
import servico  # noqa: E402
from servico import GUARDA, SEGREDO_PADRAO, Servico, claims_padrao  # noqa: E402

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


def esperar_pedido(api, quantos):
    """Until the sales API has received that many requests."""
    limite = time.monotonic() + GUARDA
    while len(api.recebidos()) < quantos:
        if time.monotonic() > limite:
            raise AssertionError("a API de vendas não recebeu o pagamento")
        time.sleep(0.05)


class PaginaDeDemonstracaoTest(unittest.TestCase):
    def test_venda_recargas_e_cancelamento(self):
        api = ApiVendas()
        # The authorizer's wait of ",52" outlasts the guard of the test: only the page's Cancel ends it.
        svc = Servico(ini={"jwt_secret": SEGREDO}, env={"CLISITEF_SIM_WAIT_MS": "60000"},
                      antes=Certificados.instalar_no_servico)
        pagina = ServidorDaPagina()
        try:
            claims = claims_padrao(callback_url=api.url("/api/"), company_id=77, sale_id=4567)
            entrada = {"modules": MODULOS, "page": pagina.url, "service": f"wss://localhost:{svc.porta}",
                       "token": solvero_tools.sign(claims, SEGREDO), "screenshot": CAPTURA}
            no = RoteiroNode(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "navegador", "pdv.cjs"),
                              json.dumps(entrada)], dict(os.environ, TZ="America/Sao_Paulo"))
            visto = {}
            try:
                visto["approved"] = no.esperar("approved")
                visto["menu"] = no.esperar("reload_at_menu")
                # Processing and the QR code: the sales API waits until the reloaded page is back.
                for passo in ("reload_processing", "reload_at_qrcode"):
                    no.esperar("hold_api")
                    antes = len(api.recebidos())
                    api.segurar()
                    no.enviar("go")
                    esperar_pedido(api, antes + 1)
                    no.enviar("reload")
                    no.esperar("resumed")
                    api.soltar()
                    no.enviar("go")
                    visto[passo] = no.esperar(passo)
                visto["canceled"] = no.esperar("canceled")
                visto["end"] = no.fim()
            finally:
                no.fechar()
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

        self.assertEqual(visto["end"]["errors"], [])
        aprovada = visto["approved"]
        # The amount on show while the sale runs; menus as buttons with plain labels; Cancel off meanwhile.
        self.assertEqual(aprovada["during"], {"kind": "Venda", "amount": "R$ 45,90", "state": "em andamento"})
        self.assertEqual([(m["title"], m["options"], m["cancelEnabled"]) for m in aprovada["menus"]], [
            ("Forma de pagamento", ["Debito", "Credito", "PIX"], False),
            ("Forma de entrada do cartão", ["Magnetico/Chip", "Digitado"], False),
            ("Forma de pagamento", ["A Vista", "Parcelado"], False),
        ])
        resultado = aprovada["approved"]
        self.assertEqual((resultado["status"], resultado["heading"], resultado["message"], resultado["method"],
                          resultado["amount"], resultado["payment"], resultado["promptLeft"], resultado["runningHidden"]),
                         ("approved", "Aprovada", "Transação TEF concluída com sucesso.", "Crédito", "R$ 45,90", "123",
                          "", True))
        # Labelled values, local date and time (the result carries UTC), no raw keys.
        self.assertEqual(resultado["labels"][:3], ["Forma de pagamento", "Valor", "Modalidade"])
        self.assertFalse([r for r in resultado["labels"] if "_" in r], resultado["labels"])
        self.assertRegex(resultado["date"], r"^\d{2}/\d{2}/\d{4} \d{2}:\d{2}$")
        self.assertEqual(len(resultado["receipts"]), 2)
        self.assertIn("VIA DO CLIENTE", resultado["receipts"][0])
        self.assertIn("VALOR: R$ 45,90", resultado["receipts"][0])
        self.assertEqual((resultado["cancelNsu"], resultado["cancelAmount"]), (resultado["nsu"], "45,90"))
        self.assertEqual(aprovada["info"]["pinpad"], "PIN pad conectado")
        self.assertRegex(aprovada["info"]["version"], r"^Solvero TEF Server \d+(\.\d+){3} · CliSiTef .+ · PDV \d\d$")

        # Each reload: the same operation shown again (amount included), then its result.
        for passo, valor, tipo in (("menu", "R$ 33,00", "Crédito"), ("reload_processing", "R$ 44,00", "Débito"),
                                   ("reload_at_qrcode", "R$ 45,90", "PIX")):
            self.assertEqual({k: visto[passo]["running"][k] for k in ("kind", "amount", "state")},
                             {"kind": "Venda", "amount": valor, "state": "em andamento (retomada)"}, passo)
            r = visto[passo]["result"]
            self.assertEqual((r["status"], r["method"], r["amount"], r["payment"]), ("approved", tipo, valor, "123"),
                             passo)
        self.assertEqual(visto["reload_at_qrcode"]["running"]["pixText"], "Aguardando pagamento R$ 45,90")

        cancelada = visto["canceled"]
        self.assertFalse(cancelada["cancelBeforeStart"])
        self.assertEqual(cancelada["acknowledged"], "Operação cancelada pelo operador")
        r = cancelada["result"]
        self.assertEqual((r["status"], r["heading"], r["message"], r["cancelAfter"], r["notice"]),
                         ("canceled", "Cancelada", "Transação TEF não realizada.", False, ""))

        # One library start and one registration per sale, each with what the page showed.
        inicios = [c["args"] for c in chamadas if c["call"] == "IniciaFuncaoSiTefInterativo"]
        self.assertEqual([(a[0], a[1]) for a in inicios],
                         [(0, "45,90"), (0, "33,00"), (2, "44,00"), (122, "45,90"), (2, "20,52")])
        corpos = [json.loads(p.corpo) for p in pedidos]
        self.assertEqual([(c["status"], c["transaction_data"][0]["operation"], c["transaction_data"][0]["transaction_value"])
                          for c in corpos],
                         [("approved", "credit", 45.9), ("approved", "credit", 33), ("approved", "debit", 44),
                          ("approved", "pix", 45.9)])
        self.assertEqual(corpos[0]["transaction_data"][0]["nsu_code"], resultado["nsu"])
        self.assertEqual(corpos[0]["transaction_data"][0]["payer_name"], "Maria")
        self.assertIsNotNone(solvero_tools.verify(pedidos[0].caminho.rsplit("/", 1)[1], SEGREDO))
        # The cancelled sale was interrupted in the library's wait; the four payments were confirmed.
        continuacoes = [c["args"][0] for c in chamadas if c["call"] == "ContinuaFuncaoSiTefInterativo"]
        self.assertEqual(continuacoes[-1], -1)
        self.assertEqual([c["args"][0] for c in chamadas if c["call"] == "FinalizaFuncaoSiTefInterativo"], [1, 1, 1, 1])

        with open(CAPTURA, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_a_pagina_nao_guarda_segredo(self):
        # Tokens come from the shop's back end: nothing the browser loads signs or knows a secret.
        # The library the page loads (solvero-tef/ links to clients/js/src) is part of it.
        for pasta, _, arquivos in os.walk(PAGINA, followlinks=True):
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
