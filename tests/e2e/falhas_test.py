#!/usr/bin/python3
# End-to-end tests of money under faults: a journal folder that fills up or turns read-only (a small tmpfs of the
# test's own), a sales API that is slow, loses registrations or answers 5xx and 409 within its contract, a library that
# does not take a confirmation or an undo, request_ids reused for other requests, and the status of an operation a page
# lost sight of. The library and the sales API must end agreeing, and nothing may be charged twice.
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiComContrato, ApiVendas, json_do_servico  # noqa: E402
from integridade_test import UmServicoPorCaso, esperar  # noqa: E402
import servico  # noqa: E402
from servico import ate_resultado, claims_padrao, verificar_parada  # noqa: E402
from transacoes_test import DESFEITA, NAO_CONFIRMADA, NAO_REALIZADA, ServicoEApi  # noqa: E402

ERRO_DIARIO = "Não foi possível gravar o diário de pagamentos ("


def tipo(bruto):
    return json.loads(bruto)["type"]


def pedido(sessao, request_id, valor="12,50", **extra):
    return {"route": "/transaction", "session_uuid": sessao, "type": "transaction", "operation": 2,
            "transaction_value": valor, "payer_name": "Ana", "request_id": request_id, **extra}


def nsu(resultado):
    return resultado["transaction_data"][0]["nsu_code"]


class DiscoPequeno:
    """A tmpfs of its own on the journal's folder, which the test fills or turns read-only (root only)."""

    def __init__(self, pasta):
        self.pasta = pasta
        os.makedirs(pasta, exist_ok=True)
        if os.geteuid() != 0:
            raise unittest.SkipTest("montar um tmpfs para o diário exige root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", pasta],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest(f"não foi possível montar um tmpfs: {r.stderr.strip()}")
        self.enchimento = os.path.join(pasta, "enchimento")

    def encher(self):
        bloco = b"x" * 4096
        fd = os.open(self.enchimento, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while True:
                os.write(fd, bloco)
        except OSError:
            pass
        finally:
            os.close(fd)

    def esvaziar(self):
        os.remove(self.enchimento)

    def remontar(self, modo):
        subprocess.run(["mount", "-o", f"remount,{modo}", self.pasta], check=True)

    def desmontar(self):
        subprocess.run(["umount", "-l", self.pasta], check=False)


# ---------------------------------------------------------------------------------------------
class DiarioSemEspaco(UmServicoPorCaso, unittest.TestCase):
    """The journal's folder fills up or turns read-only in the middle of a sale."""

    def setUp(self):
        super().setUp()
        self.disco = None

    def tearDown(self):
        if self.svc:
            self.svc.parar()
        if self.disco:
            self.disco.desmontar()
        super().tearDown()

    def iniciar_com_disco(self):
        def montar(svc):
            self.disco = DiscoPequeno(os.path.join(svc.pasta, "TEF", "Pagamentos"))
        self.iniciar(antes=montar, cancel_notice_retry_ms=200)

    def sem_espaco_depois_do_registro(self, tirar_espaco, devolver_espaco):
        self.iniciar_com_disco()
        self.api.segurar()
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        sessao = cli.sessao(self.claims())
        cli.enviar(pedido(sessao, "pedido-disco"))
        # The approved record is on disk and the API has the registration: now nothing more can be written.
        esperar(lambda: self.api.recebidos(), "o registro chegar à API")
        tirar_espaco()
        self.api.soltar()
        recebidas = ate_resultado(cli)
        mensagens = [json.loads(m) for m in recebidas]
        confirmacoes = [m["message"] for m in mensagens if m["type"] == "confirmation"]
        self.assertEqual(confirmacoes[0], DESFEITA)
        self.assertTrue(confirmacoes[1].startswith(ERRO_DIARIO), confirmacoes)
        self.assertEqual(mensagens[-1]["type"], "result")
        self.assertEqual((mensagens[-1]["status"], mensagens[-1]["message"]), ("canceled", NAO_CONFIRMADA))
        # Undone, never confirmed, and the API that accepted it hears that it did not happen.
        self.assertEqual([f[0] for f in self.chamadas("finalized")], [0])
        esperar(lambda: "API de vendas avisada do cancelamento do pagamento" in self.log(), "o aviso ser ouvido")
        self.assertNaoPagoEDesfeito(api_avisada=True)
        self.assertIn("Diário de pagamentos: falha ao gravar (ACEITO", self.log())
        # Space comes back; the page's retry of the same request is charged once in all.
        devolver_espaco()
        cli.enviar(pedido(sessao, "pedido-disco"))
        self.assertEqual(json.loads(ate_resultado(cli)[-1])["status"], "approved")
        self.assertEqual([f[0] for f in self.chamadas("finalized")], [0, 1])
        self.assertEqual(sorted(self.estado_da_api().values()), ["canceled", "paid"])

    def test_disco_cheio_depois_do_registro(self):
        self.sem_espaco_depois_do_registro(lambda: self.disco.encher(), lambda: self.disco.esvaziar())

    def test_pasta_somente_leitura_depois_do_registro(self):
        self.sem_espaco_depois_do_registro(lambda: self.disco.remontar("ro"), lambda: self.disco.remontar("rw"))

    def test_disco_cheio_antes_da_venda_nao_chega_a_biblioteca(self):
        self.iniciar_com_disco()
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        sessao = cli.sessao(self.claims())
        self.disco.encher()
        cli.enviar(pedido(sessao, "pedido-cheio"))
        erro, resultado = json.loads(cli.receber()), json.loads(cli.receber())
        self.assertEqual(erro["type"], "error")
        self.assertTrue(erro["message"].startswith(ERRO_DIARIO), erro)
        self.assertEqual((resultado["type"], resultado["status"], resultado["message"]),
                         ("result", "canceled", NAO_REALIZADA))
        self.assertEqual(self.chamadas("IniciaFuncaoSiTefInterativo"), [])
        self.assertEqual(self.api.recebidos(), [])


# ---------------------------------------------------------------------------------------------
class ApiLentaAntiga(UmServicoPorCaso, unittest.TestCase):
    """An API that follows the earlier contract: a notice for an NSU it does not hold yet gets 404."""

    def nova_api(self):
        return ApiComContrato("antigo", demora=3.0)

    def test_404_enquanto_o_registro_e_salvo_nao_e_ouvido(self):
        self.iniciar(callback_timeout_ms=1000, cancel_notice_retry_ms=300, cancel_notice_settle_ms=60000)
        cli = self.vender()
        resultado = json.loads(ate_resultado(cli)[-1])
        self.assertEqual(resultado["status"], "canceled")
        self.assertEqual([f[0] for f in self.chamadas("finalized")], [0])
        # The registration is saved as paid after the service gave up on it; the notice is retried until the API
        # holds the NSU and cancels it.
        esperar(lambda: self.api.visao() == {nsu(resultado): "canceled"}, "a API cancelar o pagamento salvo")
        self.assertEqual(self.api.respostas_avisos[0], 404)
        self.assertEqual(self.api.respostas_avisos[-1], 200)
        self.assertIn("recebido antes do prazo de assentamento do registro", self.log())


class ApiQueNuncaRecebeu(UmServicoPorCaso, unittest.TestCase):
    def nova_api(self):
        return ApiComContrato("antigo", perder_registros=True)

    def test_404_depois_do_assentamento_e_ouvido(self):
        self.iniciar(cancel_notice_retry_ms=300, cancel_notice_settle_ms=1500)
        cli = self.vender()
        mensagens = [json.loads(m) for m in ate_resultado(cli)]
        self.assertTrue(any(m["type"] == "error" and m["message"].startswith("Erro ao registrar transação: Request "
                                                                              "Error ") for m in mensagens), mensagens)
        self.assertEqual(mensagens[-1]["status"], "canceled")
        esperar(lambda: "API de vendas avisada do cancelamento do pagamento (404)" in self.log(),
                "o 404 ser aceito depois do assentamento")
        self.assertIn("recebido antes do prazo de assentamento do registro", self.log())
        self.assertEqual(self.api.visao(), {})
        self.assertEqual(set(self.api.respostas_avisos), {404})
        # Heard: not asked again.
        avisos = len(self.api.respostas_avisos)
        time.sleep(1.0)
        self.assertEqual(len(self.api.respostas_avisos), avisos)


class ApiDocumentada(UmServicoPorCaso, unittest.TestCase):
    """An API following the documented contract ends with the library's view whatever the timing."""

    def nova_api(self):
        return ApiComContrato("documentado", demora=2.0)

    def test_aviso_antes_do_registro_salvo_e_o_registro_e_recusado(self):
        self.iniciar(callback_timeout_ms=500, cancel_notice_retry_ms=300)
        cli = self.vender()
        resultado = json.loads(ate_resultado(cli)[-1])
        self.assertEqual(resultado["status"], "canceled")
        esperar(lambda: "API de vendas avisada do cancelamento do pagamento (200)" in self.log(), "o aviso")
        # The slow registration then finds the NSU canceled and is refused: the API's view stays "canceled".
        esperar(lambda: len(self.api.recebidos()) == 2 and all(p.status for p in self.api.recebidos()),
                "a API responder aos dois pedidos")
        time.sleep(2.5)
        self.assertEqual(self.api.visao(), {nsu(resultado): "canceled"})
        # In the order they arrived: the registration (refused once it was saved), then the notice.
        self.assertEqual([p.status for p in self.api.recebidos()], [410, 200])


# ---------------------------------------------------------------------------------------------
class RegistroRepetidoNoReinicio(UmServicoPorCaso, unittest.TestCase):
    """The API recorded the first registration but its 201 went into the killed connection; what it answers to the
    repeated registration at the restart decides, and the library and the API end agreeing."""

    def test_respostas_ao_registro_repetido(self):
        casos = [
            ("500", 500, '{"message":"fora do ar"}', False),
            ("409 com o id", 409, '{"data":123,"message":"NSU já registrado"}', True),
            ("409 sem id", 409, '{"message":"duplicado"}', False),
        ]
        for nome, status, corpo, confirmado in casos:
            with self.subTest(caso=nome):
                self.iniciar()
                self.api.segurar()
                self.vender()
                esperar(lambda: self.api.recebidos(), "o registro chegar à API")
                self.svc.matar()
                self.api.soltar()  # the API saves it as paid; nobody hears its answer
                self.api.responder_uma_vez(status, corpo)
                self.svc.reiniciar(ini={})
                cli = self.svc.conectar()
                self.addCleanup(cli.fechar)
                cli.sessao(self.claims())
                if confirmado:
                    self.assertPagoEConfirmado()
                    self.assertIn("registrado novamente na API e confirmado na conciliação", self.log())
                else:
                    esperar(lambda: "API de vendas avisada do cancelamento" in self.log(), "o aviso")
                    self.assertNaoPagoEDesfeito(api_avisada=True)
                    self.assertEqual([f[0] for f in self.chamadas("finalized")], [0])
                verificar_parada(self.svc)
                self.svc = None
                self.api.fechar()
                self.api = self.nova_api()
                self.addCleanup(self.api.fechar)


# ---------------------------------------------------------------------------------------------
class BibliotecaQueFalha(UmServicoPorCaso, unittest.TestCase):
    """The stand-in told not to take a confirmation or an undo."""

    def test_confirmacao_que_nao_pega_e_desfeita_e_a_api_avisada(self):
        self.iniciar(env={"CLISITEF_SIM_FALHA_FINALIZACAO": "confirma"})
        cli = self.vender()
        resultado = json.loads(ate_resultado(cli)[-1])
        self.assertEqual((resultado["status"], resultado["message"]), ("canceled", NAO_CONFIRMADA))
        recusas = [c for c in self.chamadas("refused") if c[1] == "falha simulada"]
        self.assertEqual(len(recusas), 1)
        esperar(lambda: "API de vendas avisada do cancelamento" in self.log(), "o aviso")
        self.assertNaoPagoEDesfeito(api_avisada=True)
        self.assertIn("Confirmação não aceita pela biblioteca", self.log())

    def test_desfazimento_que_nao_pega_fica_para_a_conciliacao(self):
        self.iniciar(env={"CLISITEF_SIM_FALHA_FINALIZACAO": "desfaz"})
        self.api.responder(422, '{"message":"venda fechada"}')
        cli = self.vender()
        self.assertEqual(json.loads(ate_resultado(cli)[-1])["status"], "canceled")
        pendente = self.svc.dll("NaoExcluirControleCliSiTef", "TransacaoPendente.json")
        self.assertTrue(os.path.exists(pendente), "the library did not take the undo")
        self.assertEqual(self.svc.pagamentos_concluidos(), [], "not recorded as undone")
        self.assertIn("Desfazimento não aceito pela biblioteca", self.log())
        # A later run with a library that takes it finishes the undo.
        self.svc.matar()
        self.svc._ambiente.pop("CLISITEF_SIM_FALHA_FINALIZACAO")
        self.svc.reiniciar(ini={})
        outro = self.svc.conectar()
        self.addCleanup(outro.fechar)
        outro.sessao(self.claims())
        self.assertFalse(os.path.exists(pendente))
        self.assertIn("desfeito na conciliação", self.log())
        self.assertEqual([r["950-001"] for r in self.svc.pagamentos_concluidos()], ["DESFEITO"])
        self.assertEqual([f[0] for f in self.chamadas("finalized")], [0])


# ---------------------------------------------------------------------------------------------
class PedidosEStatus(ServicoEApi, unittest.TestCase):
    """request_id bound to its request and terminal, and what /transaction/status tells a page."""

    ENV = {"CLISITEF_SIM_WAIT_MS": "20000"}

    def setUp(self):
        self.api.responder(201, '{"data":123}')
        self.api.pedidos.clear()
        self.marca_journal = len(self.svc.chamadas())
        self.marca_log = len(self.svc.log_servico())

    def conectar(self, **claims):
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        base = {"callback_url": self.api.url(), "company_id": 77}
        base.update(claims)
        return cli, cli.sessao(claims_padrao(**base))

    def status(self, cli, sessao, **chave):
        return json.loads(cli.pedir({"route": "/transaction/status", "type": "status", "session_uuid": sessao,
                                     **chave}))

    def test_request_id_reusado_para_outro_pedido(self):
        cli, sessao = self.conectar()
        cli.enviar(pedido(sessao, "R1"))
        primeiro = json.loads(ate_resultado(cli)[-1])
        self.assertEqual(primeiro["status"], "approved")
        recusa = json_do_servico({"type": "error", "message": 'request_id "R1" já usado em outra operação.'})
        api_b = ApiVendas()
        self.addCleanup(api_b.fechar)
        outro_terminal, sessao_t = self.conectar(secctional_code="1002")
        outra_loja, sessao_l = self.conectar(store_code="00000001")
        outra_venda, sessao_v = self.conectar(sale_id=999, callback_url=api_b.url())
        casos = [
            ("outro valor", cli, pedido(sessao, "R1", valor="99,00", sale_id=555)),
            ("outras parcelas", cli, pedido(sessao, "R1", number_of_installments=3)),
            ("outra operação", cli, {**pedido(sessao, "R1"), "operation": 3}),
            ("outra venda e outra API", outra_venda, pedido(sessao_v, "R1")),
            ("outro terminal", outro_terminal, pedido(sessao_t, "R1")),
            ("outra loja", outra_loja, pedido(sessao_l, "R1")),
        ]
        for nome, conexao, repetido in casos:
            with self.subTest(caso=nome):
                self.assertEqual(conexao.pedir(repetido), recusa)
        self.assertEqual(len(self.inicios()), 1, "nothing charged again")
        self.assertEqual(len(self.api.recebidos()), 1)
        self.assertEqual(api_b.recebidos(), [])
        # The same request from a new session of the same terminal gets the stored result, nothing else.
        nova, sessao_n = self.conectar()
        self.assertEqual(json.loads(nova.pedir(pedido(sessao_n, "R1"))), primeiro)
        # The refused reuse changed nothing of the session: the next sale without sale_id is the session's.
        cli.enviar(pedido(sessao, "R2"))
        segundo = json.loads(ate_resultado(cli)[-1])
        self.assertEqual(segundo["transaction_data"][0]["sale_id"], 123)
        self.assertEqual(json.loads(self.api.recebidos()[-1].corpo)["transaction_data"][0]["sale_id"], 123)
        # At most 64 characters.
        chave = "k" * 64
        cli.enviar(pedido(sessao, chave, valor="1,00"))
        self.assertEqual(json.loads(ate_resultado(cli)[-1])["status"], "approved")
        self.assertEqual(self.status(cli, sessao, request_id=chave)["state"], "approved")
        self.assertEqual(tipo(cli.pedir(pedido(sessao, chave + "k"))), "error")

    def test_um_pedido_novo_da_mesma_sessao_nao_assume_o_em_andamento(self):
        dona, sessao = self.conectar()
        dona.enviar(pedido(sessao, "R-longo", valor="12,52"))  # ,52: the authorizer keeps it waiting
        self.ate(dona, {"type": "can_cancel", "can_cancel": True})
        intrusa = self.svc.conectar()
        self.addCleanup(intrusa.fechar)
        # The new request finds the service busy and takes nothing over; the owner still cancels its sale.
        self.assertEqual(json.loads(intrusa.pedir(pedido(sessao, "R-outro", valor="30,00")))["message"],
                         "Há uma operação TEF em andamento. Tente novamente em instantes.")
        versao = json.loads(intrusa.pedir({"route": "/version", "type": "version", "category": "service_exe"}))
        self.assertEqual(versao["type"], "version")
        dona.enviar({"route": "/transaction/cancel", "type": "cancellation", "session_uuid": sessao})
        self.assertEqual(json.loads(ate_resultado(dona)[-1])["status"], "canceled")
        self.assertEqual(len(self.inicios()), 1)

    def ate(self, cli, mensagem):
        alvo = json_do_servico(mensagem)
        while cli.receber() != alvo:
            pass

    def test_status_de_cada_desfecho(self):
        cli, sessao = self.conectar()
        # Approved and confirmed: the result as the page got it.
        cli.enviar(pedido(sessao, "S-aprovado"))
        aprovado = json.loads(ate_resultado(cli)[-1])
        resposta = self.status(cli, sessao, request_id="S-aprovado")
        self.assertEqual(list(resposta), ["type", "request_id", "sale_id", "state", "result"])
        self.assertEqual((resposta["type"], resposta["state"], resposta["result"]),
                         ("transaction_status", "approved", aprovado))
        # Refused by the sales API: undone.
        self.api.responder(422, '{"message":"venda fechada"}')
        cli.enviar(pedido(sessao, "S-desfeito"))
        desfeito = json.loads(ate_resultado(cli)[-1])
        self.assertEqual((self.status(cli, sessao, request_id="S-desfeito")["state"],
                          self.status(cli, sessao, request_id="S-desfeito")["result"]), ("undone", desfeito))
        # Declined by the authorizer: never approved.
        cli.enviar(pedido(sessao, "S-negado", valor="12,51"))
        negado = json.loads(ate_resultado(cli)[-1])
        resposta = self.status(cli, sessao, request_id="S-negado")
        self.assertEqual((resposta["state"], resposta["result"]), ("not_approved", negado))
        self.assertEqual(negado["status"], "unauthorized")
        # By the session's sale: its latest operation.
        self.assertEqual(self.status(cli, sessao, sale_id=123)["request_id"], "S-negado")
        # Unknown, and another terminal's request is unknown too.
        self.assertEqual(self.status(cli, sessao, request_id="nunca-usado"),
                         {"type": "transaction_status", "request_id": "nunca-usado", "sale_id": 123,
                          "state": "unknown"})
        outro, sessao_o = self.conectar(secctional_code="1002")
        self.assertEqual(self.status(outro, sessao_o, request_id="S-aprovado")["state"], "unknown")
        self.assertEqual(len(self.inicios()), 3, "asking never starts anything")

    def test_status_de_uma_venda_em_andamento_e_de_uma_pagina_que_perdeu_a_sessao(self):
        antiga, sessao = self.conectar()
        antiga.enviar(pedido(sessao, "S-andamento", valor="12,52"))
        self.ate(antiga, {"type": "can_cancel", "can_cancel": True})
        antiga.fechar()
        # The page reloaded and lost its session: a new one of the same terminal asks, then takes the sale over.
        nova, sessao_nova = self.conectar()
        self.assertEqual(self.status(nova, sessao_nova, request_id="S-andamento")["state"], "running")
        nova.enviar(pedido(sessao_nova, "S-andamento", valor="12,52"))
        self.ate(nova, {"type": "can_cancel", "can_cancel": True})
        nova.enviar({"route": "/transaction/cancel", "type": "cancellation", "session_uuid": sessao_nova})
        cancelado = json.loads(ate_resultado(nova)[-1])
        self.assertEqual(cancelado["status"], "canceled")
        resposta = self.status(nova, sessao_nova, request_id="S-andamento")
        self.assertEqual((resposta["state"], resposta["result"]), ("not_approved", cancelado))
        self.assertEqual(len(self.inicios()), 1)


def main():
    servico.executar(com_versao=False)


if __name__ == "__main__":
    main()
