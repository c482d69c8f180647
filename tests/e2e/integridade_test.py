#!/usr/bin/python3
# End-to-end tests of payment integrity: the service is killed (SIGKILL) at each moment of a sale, started again in
# the same folder, and the sales API's view must agree with the library's: paid and confirmed, or not paid and
# undone (and the API told so). The stand-in keeps its pending transaction on disk as the real library does.
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiVendas, Certificados  # noqa: E402
import servico  # noqa: E402
from servico import Servico, ate_resultado, claims_padrao, verificar_parada  # noqa: E402
from transacoes_test import NAO_CONFIRMADA  # noqa: E402


def esperar(condicao, o_que):
    limite = time.monotonic() + servico.GUARDA
    while not condicao():
        if time.monotonic() > limite:
            raise AssertionError(f"esperando {o_que}")
        time.sleep(0.02)


class UmServicoPorCaso:
    """For test cases: a fresh service folder and sales API per case (cases kill their service), and the sale and
    checks they share."""

    def nova_api(self):
        return ApiVendas()

    def setUp(self):
        self.api = self.nova_api()
        self.addCleanup(self.api.fechar)
        self.svc = None

    def tearDown(self):
        self.api.soltar()  # a case that failed while the API held a request must not hold the stop
        if self.svc:
            verificar_parada(self.svc)

    def iniciar(self, env=None, antes=None, **ini):
        def preparar(svc):
            Certificados.instalar_no_servico(svc)
            if antes:
                antes(svc)
        self.svc = Servico(ini=ini, env=env, antes=preparar)

    def claims(self):
        return claims_padrao(callback_url=self.api.url(), company_id=77)

    def vender(self, request_id="pedido-1"):
        """Starts a debit on a new connection (the driver answers its entry-mode menu); returns the connection."""
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        sessao = cli.sessao(self.claims())
        cli.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                    "transaction_value": "12,50", "payer_name": "Ana", "request_id": request_id})
        json.loads(cli.receber())  # the first notice: the function runs
        return cli

    def matar_e_reiniciar(self):
        self.svc.matar()
        self.svc.reiniciar(ini={})
        # A session start configures the library, which settles what the journal holds open.
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        return cli, cli.sessao(self.claims())

    def chamadas(self, nome):
        return [c["args"] for c in self.svc.chamadas() if c["call"] == nome]

    def estado_da_api(self):
        """What the API holds per NSU after every registration it accepted and every notice: "paid" or
        "canceled"."""
        estado = {}
        for pedido in self.api.recebidos():
            corpo = json.loads(pedido.corpo)
            nsu = corpo["transaction_data"][0]["nsu_code"]
            if corpo["status"] != "approved":
                estado[nsu] = "canceled"
            elif 200 <= pedido.status <= 204:
                estado[nsu] = "paid"
        return estado

    def assertPagoEConfirmado(self):
        self.assertEqual(list(self.estado_da_api().values()), ["paid"])
        self.assertEqual([f[0] for f in self.chamadas("finalized")], [1])
        self.assertEqual(self.chamadas("undo"), [])

    def assertNaoPagoEDesfeito(self, api_avisada):
        self.assertNotIn(1, [f[0] for f in self.chamadas("finalized")])
        self.assertFalse(os.path.exists(self.svc.dll("NaoExcluirControleCliSiTef", "TransacaoPendente.json")),
                         "nothing may stay pending in the library")
        self.assertNotIn("paid", self.estado_da_api().values())
        if api_avisada:
            self.assertEqual(list(self.estado_da_api().values()), ["canceled"])
            aviso = json.loads(self.api.recebidos()[-1].corpo)
            self.assertEqual((aviso["status"], aviso["message"]), ("canceled", NAO_CONFIRMADA))

    def repetir_pedido(self, cli, sessao, request_id="pedido-1"):
        """The page's retry of the same request after the crash: no second charge."""
        inicios = len(self.chamadas("IniciaFuncaoSiTefInterativo"))
        cli.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                    "transaction_value": "12,50", "payer_name": "Ana", "request_id": request_id})
        resultado = json.loads(cli.receber())
        self.assertEqual(len(self.chamadas("IniciaFuncaoSiTefInterativo")), inicios)
        return resultado

    def log(self):
        return self.svc.log_servico()


class Integridade(UmServicoPorCaso, unittest.TestCase):
    # ---- the five moments ----

    def test_morto_com_um_prompt_na_tela(self):
        self.iniciar()
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        sessao = cli.sessao(self.claims())
        cli.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 0,
                    "transaction_value": "12,50", "payer_name": "Ana"})
        self.assertEqual(json.loads(cli.receber())["type"], "menu")
        self.matar_e_reiniciar()
        self.assertEqual(self.api.recebidos(), [])
        self.assertEqual(self.chamadas("finalized"), [])
        self.assertFalse(os.path.exists(self.svc.dll("NaoExcluirControleCliSiTef", "TransacaoPendente.json")))

    def test_morto_aprovado_antes_do_registro(self):
        self.iniciar(payment_test_pause="before_callback:60000")
        self.vender()
        esperar(lambda: "Pausa de teste: before_callback" in self.log(), "a pausa antes do registro")
        self.assertEqual(self.api.recebidos(), [])
        cli, sessao = self.matar_e_reiniciar()
        # The API never heard of it: it is registered now, with the same body, and confirmed.
        self.assertPagoEConfirmado()
        self.assertIn("registrado novamente na API e confirmado na conciliação", self.log())
        resultado = self.repetir_pedido(cli, sessao)
        self.assertEqual((resultado["status"], resultado["transaction_data"][0]["payment_id"]), ("approved", 123))

    def test_morto_com_o_registro_sem_resposta(self):
        self.iniciar()
        self.api.segurar()
        self.vender()
        esperar(lambda: self.api.recebidos(), "o registro chegar à API")
        self.svc.matar()
        self.api.soltar()  # the API may have saved it as paid
        self.svc.reiniciar(ini={})
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        cli.sessao(self.claims())
        primeiro, repetido = self.api.recebidos()
        self.assertEqual(repetido.corpo, primeiro.corpo, "the same registration, the same NSU")
        self.assertPagoEConfirmado()

    def test_morto_aceito_antes_da_confirmacao(self):
        self.iniciar(payment_test_pause="before_confirm:60000")
        self.vender()
        esperar(lambda: "Pausa de teste: before_confirm" in self.log(), "a pausa antes da confirmação")
        self.assertNotIn("Confirmação: SIM", self.svc.log_tef())
        cli, sessao = self.matar_e_reiniciar()
        self.assertPagoEConfirmado()
        self.assertEqual(len(self.api.recebidos()), 1, "accepted once: not registered again")
        self.assertIn("confirmado na conciliação", self.log())
        self.assertEqual(self.repetir_pedido(cli, sessao)["status"], "approved")

    def test_morto_logo_apos_a_confirmacao(self):
        self.iniciar(payment_test_pause="after_confirm:60000")
        self.vender()
        esperar(lambda: "Pausa de teste: after_confirm" in self.log(), "a pausa depois da confirmação")
        self.assertIn("FinalizaFuncaoSiTefInterativo retornou -> Confirma", self.svc.log_tef())
        cli, sessao = self.matar_e_reiniciar()
        self.assertPagoEConfirmado()
        self.assertIn("já confirmado antes da interrupção", self.log())
        # The page never got the result; its retry gets it instead of a second charge.
        resultado = self.repetir_pedido(cli, sessao)
        self.assertEqual(resultado["status"], "approved")
        self.assertEqual(len(self.api.recebidos()), 1)

    def test_morto_durante_um_cancelamento(self):
        self.iniciar()
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        sessao = cli.sessao(self.claims())
        cli.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                    "transaction_value": "12,50", "payer_name": "Ana", "request_id": "venda-cancelada"})
        venda = json.loads(ate_resultado(cli)[-1])
        self.assertEqual(venda["status"], "approved")
        nsu = venda["transaction_data"][0]["nsu_code"]
        # The cancellation is approved by the library and held before its registration; the service dies there.
        with open(self.svc.ini, "a", encoding="utf-8") as f:
            f.write("payment_test_pause=before_callback:60000\n")
        cli.enviar({"route": "/transaction", "session_uuid": sessao, "type": "cancellation", "operation": 200,
                    "transaction_value": "12,50", "cancellation_nsu": nsu,
                    "transaction_date": time.strftime("%Y-%m-%d"), "request_id": "cancelamento-1"})
        while (m := json.loads(cli.receber()))["type"] != "question":
            if m["type"] == "menu":
                cli.enviar({"route": "/transaction", "type": "menu", "response": m["options"][0]})
        cli.enviar({"route": "/transaction", "type": "question", "response": "Sim"})
        esperar(lambda: "Pausa de teste: before_callback" in self.log(), "a pausa antes do registro do cancelamento")
        outro, outra_sessao = self.matar_e_reiniciar()
        # The library still held the cancellation: it is registered again and confirmed, never left undone.
        self.assertEqual([f[0] for f in self.chamadas("finalized")], [1, 1])
        self.assertEqual(self.chamadas("undo"), [])
        registros = [json.loads(p.corpo) for p in self.api.recebidos()]
        # Held before its registration, the cancellation reached the API only from the reconciliation.
        self.assertEqual([r["transaction_data"][0]["operation"] for r in registros], ["debit", "cancellation"])
        self.assertEqual(registros[1]["transaction_data"][0]["canceled_nsu"], nsu)
        self.assertIn("registrado novamente na API e confirmado na conciliação", self.log())
        # The page's retry of the cancellation gets its result; nothing runs again.
        estado = json.loads(outro.pedir({"route": "/transaction/status", "type": "status",
                                         "session_uuid": outra_sessao, "request_id": "cancelamento-1"}))
        self.assertEqual((estado["state"], estado["result"]["transaction_data"][0]["canceled_nsu"]), ("approved", nsu))

    # ---- and when the library no longer has it ----

    def test_biblioteca_ja_desfez_entao_a_api_e_avisada(self):
        self.iniciar(payment_test_pause="before_callback:60000")
        self.vender()
        esperar(lambda: "Pausa de teste: before_callback" in self.log(), "a pausa antes do registro")
        self.svc.matar()
        # Whatever undid it meanwhile (the network's time-out), the library holds nothing pending.
        os.remove(self.svc.dll("NaoExcluirControleCliSiTef", "TransacaoPendente.json"))
        self.api.responder(500, '{"message":"fora do ar"}')  # the first notice fails: retried later
        self.svc.reiniciar(ini={})
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        cli.sessao(self.claims())
        esperar(lambda: "Aviso de cancelamento à API de vendas falhou" in self.log(), "o aviso falhar")
        self.api.responder(200, '{}')
        self.svc.matar()
        self.svc.reiniciar(ini={})
        outro = self.svc.conectar()
        self.addCleanup(outro.fechar)
        outro.sessao(self.claims())
        esperar(lambda: "API de vendas avisada do cancelamento" in self.log(), "o aviso chegar")
        self.assertNaoPagoEDesfeito(api_avisada=True)
        self.assertEqual(self.chamadas("finalized"), [])

    def test_api_recusa_o_registro_repetido(self):
        self.iniciar(payment_test_pause="before_callback:60000")
        self.vender()
        esperar(lambda: "Pausa de teste: before_callback" in self.log(), "a pausa antes do registro")
        self.api.responder(422, '{"message":"venda fechada"}')
        self.matar_e_reiniciar()
        self.assertNaoPagoEDesfeito(api_avisada=False)
        self.assertEqual([f[0] for f in self.chamadas("finalized")], [0])


def main():
    servico.executar(com_versao=False)


if __name__ == "__main__":
    main()
