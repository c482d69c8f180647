#!/usr/bin/python3
# The JavaScript client library (clients/js) in Node 20 with its built-in WebSocket (lower-case handshake
# headers) against the built service, the CliSiTef stand-in and a sales API: a sale end to end, a connection
# dropped at a menu, during processing and at a PIX QR code, a retry after a result nobody saw, a page that lost
# its session, a decline, a cancellation and a busy service. Each case checks what the page got, how many
# functions the library started and what the sales API received.
import json
import os
import pathlib
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiVendas, Certificados, porta_fechada  # noqa: E402
from roteiro_node import RoteiroNode  # noqa: E402
import servico  # noqa: E402
from servico import GUARDA, DesdeAMarca, Servico, claims_padrao, token, verificar_parada  # noqa: E402

RAIZ = pathlib.Path(__file__).resolve().parents[2]
MODULO = (RAIZ / "clients" / "js" / "src" / "index.js").as_uri()
CENARIOS = str(pathlib.Path(__file__).resolve().parent / "cliente_js" / "cenarios.mjs")
SEGREDO = "segredo-do-teste-do-cliente-js-32"
OCUPADO = "Há uma operação TEF em andamento. Tente novamente em instantes."


class No(RoteiroNode):
    """One scenario of cenarios.mjs."""

    def __init__(self, svc, cenario, tok, **extra):
        entrada = {"module": MODULO, "service": f"wss://localhost:{svc.porta}", "token": tok, "scenario": cenario,
                   "unreachable": f"wss://127.0.0.1:{porta_fechada()}/", **extra}
        # The service's certificate is signed by the test CA, trusted the way a shop's Node program would.
        super().__init__(["node", "--experimental-websocket", CENARIOS, json.dumps(entrada)],
                         dict(os.environ, NODE_EXTRA_CA_CERTS=svc.ca()))


class ComServicoEApi(DesdeAMarca):
    """For test cases: a service and a sales API for the class, marks for each case."""

    @classmethod
    def setUpClass(cls):
        cls.api = ApiVendas()
        # The authorizer's wait of ",52" outlasts every case: only a cancellation ends it.
        cls.svc = Servico(ini={"jwt_secret": SEGREDO}, env={"CLISITEF_SIM_WAIT_MS": "60000"},
                          antes=Certificados.instalar_no_servico)
        cls.token = token(claims_padrao(callback_url=cls.api.url("/api/"), company_id=77, sale_id=4567), SEGREDO)

    @classmethod
    def tearDownClass(cls):
        cls.api.fechar()
        verificar_parada(cls.svc)

    def setUp(self):
        self.marca_journal = len(self.svc.chamadas())
        self.marca_log = len(self.svc.log_servico())
        self.marca_api = len(self.api.recebidos())

    def tearDown(self):
        self.api.soltar()

    def no(self, cenario, **extra):
        return No(self.svc, cenario, self.token, **extra)

    def registros(self):
        return [json.loads(p.corpo) for p in self.api.recebidos()[self.marca_api:]]

    def esperar_no_log(self, texto):
        limite = time.monotonic() + GUARDA
        while texto not in self.log():
            if time.monotonic() > limite:
                raise AssertionError(f"{texto!r} não apareceu no log do serviço")
            time.sleep(0.05)

    def assert_uma_cobranca(self, fim, operacao, valor, tipo):
        """One function started in the library, one registration with the sales API, one confirmation, and the
        page's result is that payment."""
        resultado = fim["result"]
        self.assertEqual((resultado["status"], resultado["kind"], resultado["amount"], resultado["paymentId"]),
                         ("approved", tipo, round(float(valor.replace(",", ".")) * 100), 123), fim)
        self.assertEqual([(a[0], a[1]) for a in self.inicios()], [(operacao, valor)])
        registros = self.registros()
        self.assertEqual(len(registros), 1, registros)
        self.assertEqual(registros[0]["transaction_data"][0]["nsu_code"], resultado["nsu"])
        self.assertEqual(self.finalizacoes(), [1])


class ClienteJsTest(ComServicoEApi, unittest.TestCase):
    def test_venda_de_ponta_a_ponta(self):
        fim = self.no("venda").fim()
        self.assertEqual(fim["pinpad"], {"status": "connected", "connected": True, "message": "PinPad conectado"})
        self.assertRegex(fim["version"]["version"], r"^\d+(\.\d+){3}$")
        self.assertEqual(fim["version"]["category"], "service_exe")
        self.assertEqual([m["title"] for m in fim["seen"]["menus"]],
                         ["Forma de pagamento", "Forma de entrada do cartão", "Forma de pagamento"])
        self.assert_uma_cobranca(fim, 0, "12,50", "credit")
        self.assertEqual((fim["result"]["saleId"], fim["result"]["receipts"]), (4567, 2))
        self.assertRegex(fim["result"]["requestId"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(self.registros()[0]["transaction_data"][0]["payer_name"], "Maria")

    def test_queda_no_menu(self):
        fim = self.no("queda_no_menu").fim()
        # The first menu twice (before the drop and again on the new connection), then the next ones.
        self.assertEqual([m["title"] for m in fim["seen"]["menus"]],
                         ["Forma de pagamento", "Forma de pagamento", "Forma de entrada do cartão",
                          "Forma de pagamento"])
        self.assertEqual(fim["sockets"], 2)
        self.assert_uma_cobranca(fim, 0, "33,00", "credit")

    def test_queda_no_processamento(self):
        self.api.segurar()
        no = self.no("queda_no_processamento")
        no.esperar("reconnected")
        self.api.soltar()
        fim = no.fim()
        self.assertEqual(fim["sockets"], 2)
        self.assert_uma_cobranca(fim, 2, "44,00", "debit")

    def test_queda_no_qrcode(self):
        self.api.segurar()
        no = self.no("queda_no_qrcode")
        no.esperar("qrcode_again")
        self.api.soltar()
        fim = no.fim()
        self.assertEqual(fim["seen"]["qrCodes"], 2)
        self.assert_uma_cobranca(fim, 122, "45,90", "pix")

    def test_nova_tentativa_recebe_o_resultado_guardado(self):
        self.api.segurar()
        no = self.no("nova_tentativa", reconnectMs=1500)
        no.esperar("dropped")
        self.api.soltar()
        # The payment ends while nobody is connected: its result waits for the session.
        self.esperar_no_log("Resultado guardado para a próxima conexão da sessão")
        desistiu = no.esperar("gave_up")["error"]
        self.assertEqual((desistiu["name"], desistiu["code"], desistiu["pending"]),
                         ("TefConnectionError", "connection", True))
        no.enviar("open")
        fim = no.fim()
        self.assertEqual(fim["result"]["requestId"], desistiu["requestId"])
        self.assert_uma_cobranca(fim, 2, "55,00", "debit")

    def test_recusa_e_cancelamento_dao_erros_tipados(self):
        fim = self.no("recusa_e_cancelamento").fim()
        recusa, cancelamento = fim["declined"]["error"], fim["canceled"]["error"]
        self.assertEqual((recusa["name"], recusa["code"], recusa["message"]),
                         ("TefDeclinedError", "declined", "Transação TEF não realizada."))
        self.assertEqual((cancelamento["name"], cancelamento["code"], cancelamento["undone"]),
                         ("TefCanceledError", "canceled", False))
        self.assertTrue(fim["cancelSent"])
        self.assertIn({"text": "Operação cancelada pelo operador", "error": True}, fim["seen"]["confirmations"])
        self.assertEqual([(a[0], a[1]) for a in self.inicios()], [(2, "10,51"), (2, "20,52")])
        self.assertEqual((self.registros(), self.finalizacoes()), ([], []))

    def test_outro_caixa_ocupado(self):
        fim = self.no("ocupado").fim()
        self.assertEqual((fim["refused"]["name"], fim["refused"]["code"], fim["refused"]["message"]),
                         ("TefBusyError", "busy", OCUPADO))
        # The field's limits are checked before anything is sent; the right answer then goes through.
        self.assertEqual((fim["tooLong"]["name"], fim["tooLong"]["message"]),
                         ("TefInputError", "Informe de 1 a 2 caracteres."))
        self.assertEqual(fim["seenA"]["fields"], [{"title": "Forneça o número de parcelas", "hint": "de 1 a 2 caracteres",
                                                   "minLength": 1, "maxLength": 2}])
        self.assert_uma_cobranca({"result": fim["firstEnd"]}, 3, "15,00", "credit")
        self.assertEqual(self.registros()[0]["transaction_data"][0]["number_of_installments"], 2)


class SessaoPerdidaTest(ComServicoEApi, unittest.TestCase):
    """A page that lost its session: a service of its own, since a case that fails leaves its sale waiting."""

    def test_pagina_sem_sessao_retoma_a_mesma_operacao(self):
        fim = self.no("sessao_perdida", reconnectMs=10000).fim()
        self.assertEqual((fim["abandoned"]["name"], fim["abandoned"]["pending"]), ("TefConnectionError", True))
        self.assertEqual(fim["resumed"], {"requestId": fim["abandoned"]["requestId"], "amount": 2100, "resumed": True})
        self.assertEqual(fim["result"]["requestId"], fim["abandoned"]["requestId"])
        self.assertTrue(fim["result"]["resumed"])
        self.assertEqual(json.loads(fim["storeAfter"])["operation"], None)
        self.assert_uma_cobranca(fim, 0, "21,00", "credit")


if __name__ == "__main__":
    servico.executar()
