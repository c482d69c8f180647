#!/usr/bin/python3
# End-to-end tests of pages and sessions around a running sale: several pages at once, a page that reloads or
# drops mid-sale, results that must still reach it, repeated requests, and messages that arrive at the wrong time.
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiVendas, json_do_servico  # noqa: E402
import servico  # noqa: E402
from servico import claims_padrao  # noqa: E402
from transacoes_test import (MENU_ENTRADA, MENU_PAGAMENTO, ServicoEApi, aviso, erro, menu, negativo)  # noqa: E402

PODE_CANCELAR = json_do_servico({"type": "can_cancel", "can_cancel": True})


def tipo(bruto):
    return json.loads(bruto)["type"]


OCUPADO = "Há uma operação TEF em andamento. Tente novamente em instantes."


class Paginas(ServicoEApi, unittest.TestCase):
    """One service and one sales API per class; helpers to drive sales from several connections."""

    def setUp(self):
        self.api.responder(201, '{"data":123}')
        self.api.soltar()
        self.api.pedidos.clear()
        self.marca_journal = len(self.svc.chamadas())
        self.marca_log = len(self.svc.log_servico())

    def conectar(self):
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        return cli

    def claims(self, **mudancas):
        return claims_padrao(**{"callback_url": self.api.url(), "company_id": 77, **mudancas})

    def ate(self, cli, condicao):
        """Every raw message up to and including the first one that meets the condition."""
        recebidas = []
        while True:
            recebidas.append(cli.receber())
            if condicao(recebidas[-1]):
                return recebidas

    def ate_resultado(self, cli, respostas=()):
        return servico.ate_resultado(cli, respostas)

    def assertSemResposta(self, cli):
        resposta = json.loads(cli.pedir({"route": "/version", "type": "version", "category": "service_exe"}))
        self.assertEqual(resposta.get("type"), "version", f"resposta inesperada: {resposta}")


# ---------------------------------------------------------------------------------------------
class VariasPaginasTest(Paginas):
    """Several pages with their own sessions; one payment at a time in the whole service."""

    def test_cada_sessao_registra_sua_venda_na_sua_api(self):
        api_b = ApiVendas()
        self.addCleanup(api_b.fechar)
        api_b.responder(201, '{"data":987}')
        pagina_a, pagina_b = self.conectar(), self.conectar()
        sessao_a = pagina_a.sessao(self.claims(sale_id=111, company_id=1))
        # B starts its session after A: A's sale must not become B's.
        sessao_b = pagina_b.sessao(self.claims(sale_id=222, company_id=2, callback_url=api_b.url()))
        for pagina, sessao, venda, empresa, api, pagamento in ((pagina_a, sessao_a, 111, 1, self.api, 123),
                                                                (pagina_b, sessao_b, 222, 2, api_b, 987)):
            pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                           "transaction_value": "12,50", "payer_name": "P"})
            resultado = json.loads(self.ate_resultado(pagina, ["1:Magnetico/Chip"])[-1])
            dados = resultado["transaction_data"][0]
            self.assertEqual((resultado["status"], dados["sale_id"], dados["company_id"], dados["payment_id"]),
                             ("approved", venda, empresa, pagamento))
            [registro] = api.recebidos()
            self.assertEqual(json.loads(registro.corpo)["transaction_data"][0]["sale_id"], venda)

    def test_cem_conexoes_abrem_e_fecham_durante_uma_venda(self):
        pagina = self.conectar()
        sessao = pagina.sessao(self.claims())
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 0,
                       "transaction_value": "12,50", "payer_name": "P"})
        self.assertEqual(pagina.receber(), json_do_servico(menu("Forma de pagamento", MENU_PAGAMENTO)))
        # Monitoring probes and other pages come and go while the sale waits at its menu.
        for _ in range(100):
            self.svc.conectar().fechar()
        inicio = time.monotonic()
        nova = self.conectar()
        self.assertEqual(tipo(nova.pedir({"route": "/version", "type": "version", "category": "service_exe"})),
                         "version")
        self.assertLess(time.monotonic() - inicio, 5, "a new client must be served at once")
        pagina.enviar({"route": "/transaction", "type": "menu", "response": "1:Debito"})
        resultado = json.loads(self.ate_resultado(pagina, ["1:Magnetico/Chip"])[-1])
        self.assertEqual(resultado["status"], "approved")
        self.assertEqual(self.finalizacoes(), [1])


# ---------------------------------------------------------------------------------------------
class RecarregarPaginaTest(Paginas):
    """A page that reloads mid-sale presents its session again and takes the sale over."""

    ENV = {"CLISITEF_SIM_WAIT_MS": "20000"}

    def iniciar(self, pagina, sessao, valor="12,50", operacao=0, **extra):
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": operacao,
                       "transaction_value": valor, "payer_name": "P", **extra})

    def test_recarregar_no_menu(self):
        antiga = self.svc.conectar()
        sessao = antiga.sessao(self.claims())
        self.iniciar(antiga, sessao)
        self.assertEqual(antiga.receber(), json_do_servico(menu("Forma de pagamento", MENU_PAGAMENTO)))
        antiga.fechar()
        nova = self.conectar()
        # The page sends its request again: the running sale is taken over, not charged twice.
        self.iniciar(nova, sessao)
        self.assertEqual(nova.receber(), json_do_servico(menu("Forma de pagamento", MENU_PAGAMENTO)))
        nova.enviar({"route": "/transaction", "type": "menu", "response": "1:Debito"})
        self.assertEqual(nova.receber(), json_do_servico(menu("Forma de entrada do cartão", MENU_ENTRADA)))
        nova.enviar({"route": "/transaction", "type": "menu", "response": "1:Magnetico/Chip"})
        resultado = json.loads(self.ate_resultado(nova)[-1])
        self.assertEqual(resultado["status"], "approved")
        self.assertEqual(len(self.inicios()), 1)
        self.assertEqual(self.finalizacoes(), [1])
        self.assertEqual(len(self.api.recebidos()), 1)
        self.assertIn("Transação em andamento assumida por nova conexão da sessão " + sessao, self.log())
        self.assertSemResposta(nova)

    def test_recarregar_durante_o_processamento_e_cancelar_da_nova(self):
        antiga = self.svc.conectar()
        sessao = antiga.sessao(self.claims())
        # ,52: the authoriser keeps the library waiting until the page cancels.
        self.iniciar(antiga, sessao, valor="12,52", operacao=2)
        self.ate(antiga, lambda b: b == PODE_CANCELAR)
        antiga.fechar()
        nova = self.conectar()
        self.iniciar(nova, sessao, valor="12,52", operacao=2)
        # What the page must show again: the library's notice and that it may cancel.
        reexibidas = self.ate(nova, lambda b: b == PODE_CANCELAR)
        self.assertEqual(reexibidas[0], json_do_servico(aviso("Aguarde, em processamento...")))
        nova.enviar({"route": "/transaction/cancel", "type": "cancellation", "session_uuid": sessao})
        recebidas = self.ate_resultado(nova)
        self.assertEqual(recebidas[-1], json_do_servico(negativo("canceled")))
        continuacoes = [c["args"][0] for c in self.chamadas("ContinuaFuncaoSiTefInterativo")]
        self.assertEqual(continuacoes[-1], -1, "the wait was interrupted by the new page's cancel")
        self.assertEqual(len(self.inicios()), 1)

    def test_recarregar_depois_do_qrcode_do_pix(self):
        antiga = self.svc.conectar()
        sessao = antiga.sessao(self.claims())
        self.api.segurar()  # holds the sale after the approval, while it is registered
        self.iniciar(antiga, sessao, valor=25, operacao=122)
        qrcode = self.ate(antiga, lambda b: tipo(b) == "qrcode")[-1]
        self.esperar_registro()
        antiga.fechar()
        nova = self.conectar()
        self.iniciar(nova, sessao, valor=25, operacao=122)
        self.assertEqual(nova.receber(), qrcode, "the QR code is shown again")
        self.api.soltar()
        recebidas = self.ate_resultado(nova)
        resultado = json.loads(recebidas[-1])
        self.assertEqual((resultado["status"], resultado["transaction_data"][0]["operation"]), ("approved", "pix"))
        self.assertEqual(len(self.api.recebidos()), 1)
        self.assertEqual(self.finalizacoes(), [1])

    def esperar_registro(self):
        limite = time.monotonic() + servico.GUARDA
        while not self.api.recebidos():
            if time.monotonic() > limite:
                raise AssertionError("a API não recebeu o registro")
            time.sleep(0.02)

    def test_outra_sessao_nao_assume(self):
        dona, intrusa = self.conectar(), self.conectar()
        sessao = dona.sessao(self.claims())
        outra = intrusa.sessao(self.claims(sale_id=999))
        self.iniciar(dona, sessao)
        self.assertEqual(dona.receber(), json_do_servico(menu("Forma de pagamento", MENU_PAGAMENTO)))
        # Another session's request is told the service is busy, and its answers are not the sale's: they are refused.
        self.iniciar(intrusa, outra)
        self.assertEqual(intrusa.receber(), json_do_servico(erro(OCUPADO)))
        self.assertEqual(intrusa.pedir({"route": "/transaction", "type": "menu", "response": "3:PIX"}),
                         json_do_servico(erro("Campo session_uuid nao encontrado.")))
        self.assertSemResposta(intrusa)
        dona.enviar({"route": "/transaction", "type": "menu", "response": "1:Debito"})
        self.assertEqual(dona.receber(), json_do_servico(menu("Forma de entrada do cartão", MENU_ENTRADA)))
        dona.enviar({"route": "/transaction", "type": "menu", "response": "1:Magnetico/Chip"})
        self.assertEqual(json.loads(self.ate_resultado(dona)[-1])["status"], "approved")


# ---------------------------------------------------------------------------------------------
class PaginaQueCaiTest(Paginas):
    """A page that drops and comes back late, or never."""

    INI = {"client_answer_timeout_ms": 1500}

    def test_ninguem_assume_e_o_menu_termina_pelo_limite(self):
        pagina = self.svc.conectar()
        sessao = pagina.sessao(self.claims())
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 0,
                       "transaction_value": "12,50", "payer_name": "P"})
        pagina.receber()
        pagina.fechar()
        self.esperar_log("Resultado guardado para a próxima conexão da sessão " + sessao)
        self.assertEqual(self.log().count("cliente desconectado"), 1, self.log())
        self.assertNotIn("timeout aguardando resposta", self.log())
        self.assertEqual(self.finalizacoes(), [])
        # The next connection of the session gets the result before anything else.
        nova = self.conectar()
        nova.enviar({"route": "/pinpad/status", "type": "status", "session_uuid": sessao})
        self.assertEqual(nova.receber(), json_do_servico(negativo("canceled")))
        self.assertEqual(tipo(nova.receber()), "status")

    def test_resultado_aprovado_entregue_a_nova_conexao(self):
        pagina = self.svc.conectar()
        sessao = pagina.sessao(self.claims())
        self.api.segurar()
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                       "transaction_value": "12,50", "payer_name": "P"})
        pagina.receber()
        pagina.enviar({"route": "/transaction", "type": "menu", "response": "1:Magnetico/Chip"})
        limite = time.monotonic() + servico.GUARDA
        while not self.api.recebidos() and time.monotonic() < limite:
            time.sleep(0.02)
        pagina.fechar()  # the network drops while the sale is registered
        self.api.soltar()
        self.esperar_log("Resultado guardado para a próxima conexão da sessão " + sessao)
        self.assertEqual(self.finalizacoes(), [1])
        # The journal says the page did not get it.
        [registro] = [r for r in self.svc.pagamentos_concluidos() if r["950-001"] == "CONFIRMADO"][-1:]
        self.assertEqual(registro["950-015"], "N")
        nova = self.conectar()
        nova.enviar({"route": "/version", "type": "version", "category": "service_exe", "session_uuid": sessao})
        self.assertEqual(tipo(nova.receber()), "version", "a route without session check presents none")
        nova.enviar({"route": "/transaction", "type": "confirmation", "session_uuid": sessao})
        nova.enviar({"route": "/pinpad/status", "type": "status", "session_uuid": sessao})
        resultado = json.loads(nova.receber())
        self.assertEqual((resultado["type"], resultado["status"]), ("result", "approved"))
        self.assertEqual(resultado["transaction_data"][0]["payment_id"], 123)
        self.assertEqual(tipo(nova.receber()), "status")
        # Delivered once.
        nova.enviar({"route": "/pinpad/status", "type": "status", "session_uuid": sessao})
        self.assertEqual(tipo(nova.receber()), "status")


# ---------------------------------------------------------------------------------------------
class PedidoRepetidoTest(Paginas):
    """The optional request_id makes a retried request safe; without it every request is a new payment."""

    def vender(self, pagina, sessao, **extra):
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                       "transaction_value": "30,00", "payer_name": "P", **extra})
        return self.ate_resultado(pagina, ["1:Magnetico/Chip"])[-1]

    def test_mesmo_request_id_nao_cobra_duas_vezes(self):
        pagina = self.conectar()
        sessao = pagina.sessao(self.claims())
        primeiro = self.vender(pagina, sessao, request_id="pedido-42")
        self.assertEqual(json.loads(primeiro)["status"], "approved")
        # Recorded as delivered right after it went out.
        limite = time.monotonic() + servico.GUARDA
        registro = {}
        while registro.get("950-015") != "S" and time.monotonic() < limite:
            registro = next((r for r in self.svc.pagamentos_concluidos() if r.get("950-010") == "pedido-42"), {})
            time.sleep(0.02)
        self.assertEqual((registro.get("950-001"), registro.get("950-015")), ("CONFIRMADO", "S"))
        # The page did not see it (a reload) and sends the same request again, even from a new session.
        nova = self.conectar()
        sessao_nova = nova.sessao(self.claims())
        nova.enviar({"route": "/transaction", "session_uuid": sessao_nova, "type": "transaction", "operation": 2,
                     "transaction_value": "30,00", "payer_name": "P", "request_id": "pedido-42"})
        self.assertEqual(nova.receber(), primeiro)
        self.assertSemResposta(nova)
        self.assertEqual(len(self.inicios()), 1, "one charge only")
        self.assertEqual(len(self.api.recebidos()), 1)
        self.assertIn("Pedido pedido-42 já confirmado", self.log())

    def test_sem_request_id_duas_vendas_iguais_sao_dois_pagamentos(self):
        pagina = self.conectar()
        sessao = pagina.sessao(self.claims())
        # A sale split between two cards of equal amounts.
        resultados = [json.loads(self.vender(pagina, sessao)) for _ in range(2)]
        self.assertEqual([r["status"] for r in resultados], ["approved", "approved"])
        self.assertNotEqual(resultados[0]["transaction_data"][0]["nsu_code"],
                            resultados[1]["transaction_data"][0]["nsu_code"])
        self.assertEqual(len(self.inicios()), 2)
        self.assertEqual(self.finalizacoes(), [1, 1])

    def test_request_id_longo_demais(self):
        pagina = self.conectar()
        sessao = pagina.sessao(self.claims())
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                       "transaction_value": "30,00", "payer_name": "P", "request_id": "x" * 65})
        self.assertEqual(pagina.receber(),
                         json_do_servico(erro('O campo "request_id" deve ter no máximo 64 caracteres.')))
        self.assertEqual(self.inicios(), [])


# ---------------------------------------------------------------------------------------------
class MensagensForaDeHoraTest(Paginas):
    """Messages that arrive while the library waits."""

    ENV = {"CLISITEF_SIM_WAIT_MS": "20000"}

    def test_mensagem_malformada_durante_a_espera_encerra_a_funcao(self):
        pagina = self.conectar()
        sessao = pagina.sessao(self.claims())
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                       "transaction_value": "12,52", "payer_name": "P"})
        self.ate(pagina, lambda b: b == PODE_CANCELAR)
        pagina.enviar({"route": "/transaction"})  # no "type"
        recebidas = self.ate_resultado(pagina)
        self.assertIn(json_do_servico(erro("Campo type nao encontrado.")), recebidas)
        self.assertEqual(recebidas[-1], json_do_servico(negativo("canceled")))
        continuacoes = [c["args"][0] for c in self.chamadas("ContinuaFuncaoSiTefInterativo")]
        self.assertEqual(continuacoes[-1], -1, "the library's function was ended, not left open")
        self.assertSemResposta(pagina)
        # The service is free for the next sale.
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
                       "transaction_value": "12,50", "payer_name": "P"})
        self.assertEqual(json.loads(self.ate_resultado(pagina, ["1:Magnetico/Chip"])[-1])["status"], "approved")

    def test_resposta_guardada_nao_responde_a_proxima_venda(self):
        pagina = self.conectar()
        sessao = pagina.sessao(self.claims())
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 122,
                       "transaction_value": 25, "payer_name": "P"})
        self.ate(pagina, lambda b: tipo(b) == "qrcode")
        # An answer sent while the library waits is set aside for a prompt that never comes.
        pagina.enviar({"route": "/transaction", "type": "menu", "response": "3:PIX"})
        self.assertEqual(json.loads(self.ate_resultado(pagina)[-1])["status"], "approved")
        pagina.enviar({"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 0,
                       "transaction_value": "12,50", "payer_name": "P"})
        self.assertEqual(pagina.receber(), json_do_servico(menu("Forma de pagamento", MENU_PAGAMENTO)))
        # The menu waits for this page's answer: nothing was answered for it.
        time.sleep(0.3)
        respostas = [c["args"] for c in self.chamadas("ContinuaFuncaoSiTefInterativo")]
        self.assertNotEqual(respostas[-1], [0, "3"], "the stale answer chose PIX")
        pagina.enviar({"route": "/transaction", "type": "menu", "response": "1:Debito"})
        resultado = json.loads(self.ate_resultado(pagina, ["1:Magnetico/Chip"])[-1])
        self.assertEqual(resultado["transaction_data"][0]["operation"], "debit")


def main():
    servico.executar(com_versao=False)


if __name__ == "__main__":
    main()
